# The design picture of docs/architecture.md: the build renders
# docs/architecture.dot with graphviz (scripts/deps installs it) into
# <build>/docs/architecture.svg, and docs_picture fails when that differs
# from the committed docs/architecture.svg that the page shows. After a
# change to the source: `ninja vx_docs` and copy the rendering over.
find_program(VX_DOT dot REQUIRED)
set(vx_picture ${CMAKE_BINARY_DIR}/docs/architecture.svg)
add_custom_command(
  OUTPUT ${vx_picture}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
  COMMAND ${VX_DOT} -Tsvg ${PROJECT_SOURCE_DIR}/docs/architecture.dot -o ${vx_picture}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/architecture.dot
  COMMENT "Rendering docs/architecture.dot"
  VERBATIM)
add_custom_target(vx_docs ALL DEPENDS ${vx_picture})
add_test(NAME docs_picture
  COMMAND ${CMAKE_COMMAND} -E compare_files ${vx_picture}
    ${PROJECT_SOURCE_DIR}/docs/architecture.svg)
set_tests_properties(docs_picture PROPERTIES LABELS "unit;nosan" TIMEOUT 60)
