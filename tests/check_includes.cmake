# The include-graph check (scripts/check-includes, which scripts/test runs on
# the tree) on small trees: a sound one passes, and each kind of fault fails.
add_test(NAME check_includes_test
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/check_includes_test.py)
set_tests_properties(check_includes_test PROPERTIES LABELS unit TIMEOUT 60)
