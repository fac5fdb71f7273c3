# The fake `docker` (also `systemctl`, `service`, `curl`, `install`, `sudo` and `pkexec`):
# one program that tests link under those names into a folder put first on PATH.
add_executable(fake_fake_docker ${CMAKE_CURRENT_LIST_DIR}/fake_docker.cpp)
target_link_libraries(fake_fake_docker PRIVATE nlohmann_json::nlohmann_json)
set_target_properties(fake_fake_docker PROPERTIES OUTPUT_NAME fake-docker
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fakes)
list(APPEND KESTRUN_FAKE_TARGETS fake_fake_docker)
