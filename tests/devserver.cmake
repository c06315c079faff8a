# The development server's test drives the library in process and starts the
# program as a subprocess.
if(TARGET devserver_test AND TARGET vx_devserver)
  target_link_libraries(devserver_test PRIVATE vx_devserver)
  add_dependencies(devserver_test vortanexa-devserver)
  target_compile_definitions(devserver_test PRIVATE
    VX_DEVSERVER_BIN="$<TARGET_FILE:vortanexa-devserver>")
endif()
