# The download and probe tests run an HTTP server on loopback inside the test; the
# library's compile definitions must match the ones it was built with.
pkg_check_modules(INSTALL_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${area} PRIVATE PkgConfig::INSTALL_TEST_HTTPLIB)

# One test runs the real npm against the registry; on a busy machine its install alone
# takes a minute and a half.
set(KESTRUN_AREA_PROPERTIES TIMEOUT 300)
