# Packaging resources: icons rendered from the one SVG, the Windows resource
# script compiled by the mingw-w64 resource compiler and decoded, the Linux
# desktop entry. Needs rsvg-convert, icotool, x86_64-w64-mingw32-windres and
# cpp (scripts/deps). Nothing here is compiled code, so it is kept out of the
# sanitizer run.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME packaging_resources
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_resources.py
    ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/packaging/resources)
set_tests_properties(packaging_resources PROPERTIES LABELS "packaging;nosan" TIMEOUT 120)

# On demand (not part of the default build): `ninja vx_icons` renders the
# hicolor PNGs and the .ico into <build>/packaging/icons.
add_custom_target(vx_icons
  COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/make-icons.sh ${CMAKE_BINARY_DIR}/packaging/icons
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/make-icons.sh
    ${PROJECT_SOURCE_DIR}/packaging/vortanexa-uploader.svg
  COMMENT "Rendering application icons"
  VERBATIM)

# The Debian package (cmake/linux-package.cmake), built by cpack from this
# tree into <build>/tests/packaging/deb/out, unpacked beside it and checked:
# control fields and dependencies, files and modes, lintian, the installed
# program's --version and status, its desktop entry, and under Xvfb its
# window's class and icon. Needs the program built; nothing is compiled here.
if(TARGET vortanexa-uploader)
  add_test(NAME packaging_deb
    COMMAND xvfb-run -a -s "-screen 0 1024x768x24"
            ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_deb.py
            ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb ${PROJECT_VERSION})
  set_tests_properties(packaging_deb PROPERTIES LABELS "packaging;nosan" TIMEOUT 600)
endif()
