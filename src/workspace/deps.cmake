# The workspace reads archives (the Bun runtime's) with libarchive.
# (account/deps.cmake links it into the io parts, for both areas.)
if(NOT TARGET PkgConfig::LIBARCHIVE)
  pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
endif()
