# The Linux credential store speaks to the Secret Service through libsecret.
if(KESTRUN_PLATFORM STREQUAL "linux")
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBSECRET)
endif()

# The HTTP client is libcurl; SHA-256 and the cipher facility (cipher_linux.cpp) are OpenSSL's.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBCURL OpenSSL::Crypto)
