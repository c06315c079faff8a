# The generator's own test, and tests that build trees with it.
if(TARGET vx_gentree)
  target_link_libraries(gentree_test PRIVATE vx_gentree)
endif()
