# What the account's tests ask of the system they run on (tests/platform/test_system.h,
# and linux/credential_env.h: a private Secret Service), and the backups checked in as
# fixtures.
target_include_directories(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux)
target_sources(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux/test_system.cpp)
target_compile_definitions(test_${area} PRIVATE KESTRUN_ACCOUNT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
