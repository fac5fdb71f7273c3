# The Linux credential store speaks to the Secret Service through libsecret (keyring_linux.cpp,
# one of the io parts).
if(KESTRUN_PLATFORM STREQUAL "linux")
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(kestrun_io_impl PUBLIC PkgConfig::LIBSECRET)
endif()

# The HTTP client is libcurl (one of the io parts); SHA-256 and the cipher facility
# (sha256_linux.cpp, cipher_linux.cpp) are OpenSSL's, whose functions the panel module
# reaches through the io module (crypto_forward_linux.cpp), so only the io parts link it.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kestrun_io_impl PUBLIC PkgConfig::LIBCURL OpenSSL::Crypto)

# Linux's text and time-zone parts (text_linux.cpp, time_zone_linux.cpp, two of the io
# parts) are ICU's; text_code_point_linux.cpp takes only a macro of its headers. The
# Windows parts use the system's own functions.
if(KESTRUN_PLATFORM STREQUAL "linux")
  pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
  target_link_libraries(kestrun_io_impl PUBLIC PkgConfig::ICU)
  # The table of Windows zone keys that windows_zone_names.cpp holds, written anew from this
  # machine's ICU: cmake --build <build> --target update_windows_zone_names
  add_executable(windows_zone_names EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/tools/windows_zone_names.cpp)
  target_link_libraries(windows_zone_names PRIVATE kestrun_core_linked)
  add_custom_target(update_windows_zone_names
    COMMAND windows_zone_names ${CMAKE_SOURCE_DIR}/src/platform/windows_zone_names.inc
    DEPENDS windows_zone_names VERBATIM)
endif()

# Archives are libarchive's, called by the archive facility alone (archive_file.h): the io
# parts link it (the io module); the facility compiles against its headers and reaches it
# through the forwarders of archive_forward_linux.cpp.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_include_directories(kestrun_core PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
target_include_directories(kestrun_io_forward PRIVATE $<TARGET_PROPERTY:PkgConfig::LIBARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(kestrun_io_impl PUBLIC PkgConfig::LIBARCHIVE)
