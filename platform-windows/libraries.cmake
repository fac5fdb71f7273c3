# The libraries of the Windows build that are not part of MinGW-w64, as imported targets:
#
#   kestrun_win::zlib       Debian's libz-mingw-w64-dev (static)
#   kestrun_win::archive    libarchive: tar, zip, gzip and deflate through zlib (static)
#   kestrun_win::brotlidec  the Brotli decoder (static)
#
# libarchive and Brotli come from the prefix scripts/windows-deps builds from Debian's
# sources and prints; scripts/test passes it in as KESTRUN_WIN_DEPS_PREFIX.
set(KESTRUN_WIN_DEPS_PREFIX "" CACHE PATH
  "Prefix of the Windows libraries built by scripts/windows-deps (the path it prints)")
set(KESTRUN_WIN_DEPS_FILES
  include/archive.h lib/libarchive_static.a
  include/brotli/decode.h lib/libbrotlidec-static.a lib/libbrotlicommon-static.a)
foreach(file IN LISTS KESTRUN_WIN_DEPS_FILES)
  if(NOT KESTRUN_WIN_DEPS_PREFIX OR NOT EXISTS "${KESTRUN_WIN_DEPS_PREFIX}/${file}")
    message(FATAL_ERROR "The Windows libraries are missing (no ${file} in "
      "KESTRUN_WIN_DEPS_PREFIX=\"${KESTRUN_WIN_DEPS_PREFIX}\"). Build them with scripts/windows-deps "
      "and configure with -DKESTRUN_WIN_DEPS_PREFIX=\"$(scripts/windows-deps)\".")
  endif()
endforeach()

find_library(KESTRUN_WIN_ZLIB NAMES libz.a REQUIRED)  # in the MinGW tree (the toolchain's root)
add_library(kestrun_win::zlib STATIC IMPORTED)
set_target_properties(kestrun_win::zlib PROPERTIES IMPORTED_LOCATION ${KESTRUN_WIN_ZLIB})

add_library(kestrun_win::archive STATIC IMPORTED)
set_target_properties(kestrun_win::archive PROPERTIES
  IMPORTED_LOCATION ${KESTRUN_WIN_DEPS_PREFIX}/lib/libarchive_static.a
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRUN_WIN_DEPS_PREFIX}/include
  # archive.h declares its functions as a DLL's imports unless told otherwise.
  INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  # Digests through the Windows crypto API.
  INTERFACE_LINK_LIBRARIES "kestrun_win::zlib;advapi32")

add_library(kestrun_win::brotlicommon STATIC IMPORTED)
set_target_properties(kestrun_win::brotlicommon PROPERTIES
  IMPORTED_LOCATION ${KESTRUN_WIN_DEPS_PREFIX}/lib/libbrotlicommon-static.a
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRUN_WIN_DEPS_PREFIX}/include)
add_library(kestrun_win::brotlidec STATIC IMPORTED)
set_target_properties(kestrun_win::brotlidec PROPERTIES
  IMPORTED_LOCATION ${KESTRUN_WIN_DEPS_PREFIX}/lib/libbrotlidec-static.a
  INTERFACE_INCLUDE_DIRECTORIES ${KESTRUN_WIN_DEPS_PREFIX}/include
  INTERFACE_LINK_LIBRARIES kestrun_win::brotlicommon)
