# The Linux credential store speaks to the Secret Service through libsecret.
if(KESTRUN_PLATFORM STREQUAL "linux")
  pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
  target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBSECRET)
endif()
