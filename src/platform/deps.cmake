# The credential store speaks to the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(kestrun_core PUBLIC PkgConfig::LIBSECRET)
