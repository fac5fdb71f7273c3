# ICU's time-zone detection (the agents' userTimezone).
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
target_link_libraries(kestrun_core PUBLIC PkgConfig::ICU_I18N)
