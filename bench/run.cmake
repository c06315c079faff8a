# The whole-run benchmark (bench/run_bench.py) is a script; this is its
# helper for the measurements that need the core library in process.
add_executable(run_bench_helper ${CMAKE_CURRENT_SOURCE_DIR}/run_bench_helper.cc)
target_link_libraries(run_bench_helper PRIVATE vx_core vx_benchsupport)
