#pragma once
// Whether the user last asked the gateway to run or to stop: the file
// ".panel-gateway-desired-state" in ~/.drumvale (no variable moves it).
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrun::gateway {

namespace fs = std::filesystem;

// ~/.drumvale/.panel-gateway-desired-state; without a home, the private temporary folder.
fs::path desired_state_path();

// "running", "stopped" or "unknown" (missing, unreadable or any other text).
std::string read_desired_state();

// Writes "running" or "stopped"; errors are swallowed. Always logs
// "[DesiredState] Written: {}".
void write_desired_state(std::string_view state);

}  // namespace kestrun::gateway
