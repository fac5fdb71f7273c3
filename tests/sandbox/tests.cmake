# The loopback transport test runs the panel's HTTP server in-process; the library's
# compile definitions must match the ones it was built with.
pkg_check_modules(SANDBOX_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${area} PRIVATE PkgConfig::SANDBOX_TEST_HTTPLIB)
# Starting and creating a container stops whatever gateway of ours listens on 18789/18791.
set(KESTRUN_AREA_PROPERTIES RESOURCE_LOCK gateway_ports)
