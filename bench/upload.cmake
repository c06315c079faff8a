# The upload benchmark runs an in-process cpp-httplib server as the
# processing server and times curl's command-line tool against it.
pkg_check_modules(VXB_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(upload_bench PRIVATE PkgConfig::VXB_HTTPLIB)
