# The network tests talk to in-process cpp-httplib servers (HTTP and HTTPS)
# and make throw-away certificates with OpenSSL.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(OpenSSL REQUIRED)
target_link_libraries(vx_testlib PUBLIC PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
