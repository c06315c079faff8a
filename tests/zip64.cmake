# The archive test with an entry of more than 4 GiB (a sparse file). It takes
# tens of seconds of Deflate and unpacking, so it has a label of its own
# ("slow"; plain ctest still runs it) and stays out of the sanitizer pass
# ("nosan"), where the same code paths run in the unit tests.
add_executable(zip64_test ${CMAKE_CURRENT_SOURCE_DIR}/big/zip64_test.cc)
target_link_libraries(zip64_test PRIVATE vx_testlib GTest::gtest_main)
add_test(NAME zip64_test COMMAND zip64_test)
set_tests_properties(zip64_test PROPERTIES LABELS "slow;nosan" TIMEOUT 900)
