# The shell in a real window: a harness executable that opens the real
# GTK/WebKitGTK shell with stand-in operations, driven over WebDriver
# (WebKitWebDriver) under Xvfb. Labelled nosan: the web view's processes are
# not built for the sanitizers.
if(TARGET vx_gui)
  add_executable(vx-shell-harness ${CMAKE_CURRENT_SOURCE_DIR}/shell/harness_main.cc)
  target_link_libraries(vx-shell-harness PRIVATE vx_gui)

  # Release builds have no context menu and no inspector; the test checks it.
  set(VX_SHELL_RELEASE "")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(VX_SHELL_RELEASE --release)
  endif()
  add_test(NAME shell_window
    COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
            python3 ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_test.py
            --harness $<TARGET_FILE:vx-shell-harness>
            --artifacts ${PROJECT_SOURCE_DIR}/test-artifacts ${VX_SHELL_RELEASE})
  set_tests_properties(shell_window PROPERTIES LABELS "window;nosan" TIMEOUT 240)
endif()
