# End-to-end tests of the command line against the development server.
if(TARGET vortanexa-uploader AND TARGET vortanexa-devserver AND TARGET vortanexa-gentree)
  add_test(NAME cli_e2e
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/cli_e2e.py
      --uploader $<TARGET_FILE:vortanexa-uploader>
      --devserver $<TARGET_FILE:vortanexa-devserver>
      --gentree $<TARGET_FILE:vortanexa-gentree>)
  set_tests_properties(cli_e2e PROPERTIES LABELS e2e TIMEOUT 600)
endif()

# What the uploader calls sent is what the server holds: shared names,
# growing files, deep paths, folders and files that cannot be read.
if(TARGET vortanexa-uploader AND TARGET vortanexa-devserver AND TARGET vortanexa-gentree)
  add_test(NAME truth_e2e
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/truth_e2e.py
      --uploader $<TARGET_FILE:vortanexa-uploader>
      --devserver $<TARGET_FILE:vortanexa-devserver>
      --gentree $<TARGET_FILE:vortanexa-gentree>)
  set_tests_properties(truth_e2e PROPERTIES LABELS e2e TIMEOUT 600)
endif()
