# The platform tests' own parts on Linux (included by tests/CMakeLists.txt for test_platform).
# The test files of this folder are system-neutral and built for Windows too
# (windows/CMakeLists.txt); what differs between the systems lives in linux/ and windows/.
target_sources(test_platform PRIVATE ${dir}/linux/test_system.cpp)
target_include_directories(test_platform PRIVATE ${dir} ${dir}/linux)

# The helper programs the tests start as second processes, from helpers/*.cpp, built into
# the fakes folder beside the other outside programs.
file(GLOB KESTRUN_PLATFORM_HELPERS CONFIGURE_DEPENDS ${dir}/helpers/*.cpp)
foreach(src IN LISTS KESTRUN_PLATFORM_HELPERS)
  get_filename_component(name ${src} NAME_WE)
  add_executable(platform_helper_${name} ${src} ${dir}/linux/helper_entry.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/loopback_listener_linux.cpp)
  target_include_directories(platform_helper_${name} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(platform_helper_${name} PRIVATE kestrun_core_linked)
  set_target_properties(platform_helper_${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes)
  add_dependencies(test_platform platform_helper_${name})
endforeach()

# The panel module's side of the io module (src/platform/io_module.h): executables that link
# the forwarders in place of the io parts. test_io_forward runs the HTTP client's suite and
# an archive written and read back through the real "kestrun-io.so"; test_io_forward_missing points
# at an io module that needs a library found nowhere (libkestrun_gone.so is built apart and
# the module has no search path to it).
add_library(kestrun_gone SHARED ${dir}/io_forward/gone_library.cpp)
set_target_properties(kestrun_gone PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes/io-gone-library)
add_library(fake_io_module_gone MODULE ${dir}/io_forward/gone_module.cpp)
target_link_libraries(fake_io_module_gone PRIVATE kestrun_gone)
set_target_properties(fake_io_module_gone PROPERTIES PREFIX "" OUTPUT_NAME kestrun-io SKIP_BUILD_RPATH ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes/io-gone)
set(KESTRUN_IO_GONE_MODULE ${CMAKE_BINARY_DIR}/fakes/io-gone/kestrun-io.so)

foreach(variant IN ITEMS opened missing)
  if(variant STREQUAL "opened")
    set(target test_io_forward)
    set(sources ${dir}/io_forward/opened_module_test.cpp ${dir}/http_client_test.cpp ${dir}/linux/test_system.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/loopback_listener_linux.cpp)
    set(module $<TARGET_FILE:kestrun-io>)
  else()
    set(target test_io_forward_missing)
    set(sources ${dir}/io_forward/missing_module_test.cpp)
    set(module ${KESTRUN_IO_GONE_MODULE})
  endif()
  add_executable(${target} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/test_env.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/main.cpp)
  target_include_directories(${target} PRIVATE ${dir} ${dir}/linux ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE KESTRUN_IO_MODULE="${module}"
    KESTRUN_FAKES_DIR="${CMAKE_BINARY_DIR}/fakes" KESTRUN_SCRATCH_ROOT="${CMAKE_BINARY_DIR}/test-scratch")
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,kestrun_core,kestrun_io_forward>"
    GTest::gtest GTest::gmock)
  add_dependencies(${target} kestrun-io fake_io_module_gone)
  add_dependencies(test_platform ${target})
  # The suites built in again keep their names under a prefix of their own.
  gtest_discover_tests(${target} TEST_PREFIX "${target}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endforeach()
