# Browser tests of the embedded page (frontend/): node's test runner drives
# Debian's chromium through playwright-core, installed into node_modules by
# scripts/deps (npm ci). They run no native code, so they stay out of the
# sanitizer build.
find_program(VX_NODE node)
if(NOT VX_NODE)
  set(VX_NODE node) # the test then fails, naming what is missing
endif()
# tests/page/runner.mjs fails when it finds no test file (`node --test DIR`
# would pass).
add_test(NAME page_tests
  COMMAND ${VX_NODE} ${PROJECT_SOURCE_DIR}/tests/page/runner.mjs ${PROJECT_SOURCE_DIR}/tests/page
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(page_tests PROPERTIES LABELS "page;nosan" TIMEOUT 300)
