# Account services: the memory backup packs with libarchive (it encrypts through
# platform/cipher.h).
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
# The io parts link libarchive (the io module); the callers compile against its headers and
# reach it through the forwarders of src/platform/archive_forward_linux.cpp.
target_include_directories(kestrun_core PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
target_include_directories(kestrun_io_forward PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(kestrun_io_impl PUBLIC PkgConfig::LIBARCHIVE)
