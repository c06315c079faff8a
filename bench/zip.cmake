# The archive benchmark builds its batch with the tree generator.
if(TARGET vx_gentree)
  target_link_libraries(zip_bench PRIVATE vx_gentree)
endif()
