# The search tool's tests serve the Bun archive over loopback, and the command tests go
# through the panel's loopback transport: both need the HTTP library's definitions.
pkg_check_modules(WORKSPACE_TEST_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${area} PRIVATE PkgConfig::WORKSPACE_TEST_HTTPLIB)
