# Account services: the memory backup packs with libarchive (it encrypts through
# platform/cipher.h).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBARCHIVE)
