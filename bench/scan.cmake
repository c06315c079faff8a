# Scan and classification benchmarks build their trees with the generator.
if(TARGET vx_gentree)
  target_link_libraries(scan_bench PRIVATE vx_gentree)
  target_link_libraries(classify_bench PRIVATE vx_gentree)
endif()
target_compile_definitions(classify_bench PRIVATE
  VX_CORPUS_DIR="${PROJECT_SOURCE_DIR}/../shared/corpus")
