# The installers download through libcurl and check digests with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(INSTALL_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto PkgConfig::INSTALL_LIBCURL)
