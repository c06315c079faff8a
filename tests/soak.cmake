# Crash-and-resume soak of the command line against the development server:
# random SIGKILLs, then --resume, until a run ends cleanly. Bounded by a
# fixed number of kills. Not run under the sanitizers (label nosan): it
# measures the program's recovery, not its memory use, and is slow there.
if(TARGET vortanexa-uploader AND TARGET vortanexa-devserver AND TARGET vortanexa-gentree)
  add_test(NAME soak
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/soak.py
      --uploader $<TARGET_FILE:vortanexa-uploader>
      --devserver $<TARGET_FILE:vortanexa-devserver>
      --gentree $<TARGET_FILE:vortanexa-gentree>
      --tree ${CMAKE_CURRENT_BINARY_DIR}/soak-tree)
  set_tests_properties(soak PROPERTIES LABELS "soak;nosan" TIMEOUT 600)
endif()
