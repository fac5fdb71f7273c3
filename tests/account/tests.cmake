# The credential store the account's tests use on this system (tests/platform/linux/
# credential_env.h: a private Secret Service), and the backups checked in as fixtures.
target_include_directories(test_${area} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/linux)
target_compile_definitions(test_${area} PRIVATE KESTRUN_ACCOUNT_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
