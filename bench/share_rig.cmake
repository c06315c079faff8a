# The slow-share rig (bench/share_rig.c), a FUSE file system, built only
# where libfuse 3 is found; its smoke test runs either way and skips, with
# the reason, where the rig, /dev/fuse or fusermount3 is missing.
pkg_check_modules(VXB_FUSE3 QUIET IMPORTED_TARGET fuse3)
set(VX_SHARE_RIG "")
if(VXB_FUSE3_FOUND)
  add_executable(share_rig ${CMAKE_CURRENT_SOURCE_DIR}/share_rig.c)
  target_link_libraries(share_rig PRIVATE PkgConfig::VXB_FUSE3)
  set(VX_SHARE_RIG $<TARGET_FILE:share_rig>)
endif()
add_test(NAME share_rig_test
  COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/share_rig_test.py --rig "${VX_SHARE_RIG}")
set_tests_properties(share_rig_test PROPERTIES LABELS "unit;nosan" TIMEOUT 300)
