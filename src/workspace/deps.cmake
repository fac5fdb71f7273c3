# The workspace reads archives (the Bun runtime's) with libarchive.
if(NOT TARGET PkgConfig::LIBARCHIVE)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
endif()
target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBARCHIVE)
