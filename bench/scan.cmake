# The classification benchmark also reads the real-world corpus.
target_compile_definitions(classify_bench PRIVATE
  VX_CORPUS_DIR="${VX_CORPUS_DIR}")
