# End-to-end secret checks of the command line against the development
# server: the password is on no disk, in no argument and in no output, and the
# state file is private.
if(TARGET vortanexa-uploader AND TARGET vortanexa-devserver AND TARGET vortanexa-gentree)
  add_test(NAME secrets_e2e
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/secrets_e2e.py
      --uploader $<TARGET_FILE:vortanexa-uploader>
      --devserver $<TARGET_FILE:vortanexa-devserver>
      --gentree $<TARGET_FILE:vortanexa-gentree>)
  set_tests_properties(secrets_e2e PROPERTIES LABELS e2e TIMEOUT 300)
endif()
