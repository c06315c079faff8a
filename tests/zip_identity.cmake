# The batch archive's byte identity across the two builds: zip_identity
# (tests/zip_identity_main.cc) is built here and in the Windows build, and
# tests/zip_identity.sh runs both (the .exe under wine, in the Windows
# build's prefix) and compares their archives. Label "windows": it needs the
# Windows build, so scripts/test-windows runs it after that build's tests,
# and the other passes leave it out.
add_executable(zip_identity ${CMAKE_CURRENT_SOURCE_DIR}/zip_identity_main.cc)
target_link_libraries(zip_identity PRIVATE vx_testlib)

set(VX_WINDOWS_BUILD_DIR ${PROJECT_SOURCE_DIR}/build-windows CACHE PATH
  "The Windows build (scripts/build-windows) whose zip_identity.exe the identity test runs")
find_program(VX_WINE wine)
add_test(NAME zip_identity COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/zip_identity.sh
  $<TARGET_FILE:zip_identity> ${VX_WINDOWS_BUILD_DIR}/tests/win32/zip_identity.exe
  ${VX_WINE} ${VX_WINDOWS_BUILD_DIR}/wineprefix ${CMAKE_CURRENT_BINARY_DIR}/zip_identity-out)
set_tests_properties(zip_identity PROPERTIES LABELS "windows;nosan" SKIP_RETURN_CODE 77 TIMEOUT 300)
