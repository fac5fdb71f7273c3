# The transfer tests run an in-process HTTP server on loopback; the library's compile
# definitions must match the ones it was built with.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(test_${area} PRIVATE PkgConfig::CPP_HTTPLIB)
