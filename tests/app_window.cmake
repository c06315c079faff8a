# The real uploader in a real window: vortanexa-uploader --automation driven
# over WebDriver (WebKitWebDriver) under Xvfb against vortanexa-devserver, on a
# folder written by vortanexa-gentree. Labelled nosan: the web view's processes
# are not built for the sanitizers.
if(TARGET vortanexa-uploader AND TARGET vortanexa-devserver AND TARGET vortanexa-gentree)
  add_test(NAME app_window
    COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
            python3 ${CMAKE_CURRENT_SOURCE_DIR}/app_window/app_window_test.py
            --uploader $<TARGET_FILE:vortanexa-uploader>
            --devserver $<TARGET_FILE:vortanexa-devserver>
            --gentree $<TARGET_FILE:vortanexa-gentree>
            --artifacts ${PROJECT_SOURCE_DIR}/test-artifacts)
  set_tests_properties(app_window PROPERTIES LABELS "window;nosan" TIMEOUT 150)
endif()
