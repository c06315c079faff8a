# The disk-fault tests run whole pipeline runs against the development server
# in process.
if(TARGET disk_fault_test AND TARGET vx_devserver)
  target_link_libraries(disk_fault_test PRIVATE vx_devserver)
endif()
