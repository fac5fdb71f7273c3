# Account services: the memory backup packs with libarchive and encrypts with OpenSSL.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto PkgConfig::LIBARCHIVE)
