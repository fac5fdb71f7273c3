# Account services: the memory backup packs with libarchive, encrypts with OpenSSL and
# talks to the service through libcurl.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(kestrun_core PUBLIC OpenSSL::Crypto PkgConfig::LIBARCHIVE PkgConfig::LIBCURL)
