# The server-fault tests run the development server in process.
if(TARGET fault_test AND TARGET vx_devserver)
  target_link_libraries(fault_test PRIVATE vx_devserver)
endif()
