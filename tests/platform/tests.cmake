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
  add_executable(platform_helper_${name} ${src} ${dir}/linux/helper_entry.cpp)
  target_include_directories(platform_helper_${name} PRIVATE ${dir})
  target_link_libraries(platform_helper_${name} PRIVATE kestrun_core)
  set_target_properties(platform_helper_${name} PROPERTIES OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes)
  add_dependencies(test_platform platform_helper_${name})
endforeach()
