#pragma once
// The gateway as a process. The panel records the gateway it launches (tracked_gateway.h)
// and tells a gateway apart from any other program listening on its ports: only gateways
// are ever killed.
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/tracked_gateway.h"
#include "platform/proc_scan.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

// What the panel knows as the gateway's program files.
struct GatewayPrograms {
    fs::path entry;     // the installed package's dist/index.js
    fs::path launcher;  // the installed bin/drumvale
};
GatewayPrograms installed_gateway_programs();

// Whether a command line runs the gateway: it names the installed entry script or
// launcher, or a `drumvale` launcher or a drumvale package's dist/index.js followed by
// the words "gateway run".
bool runs_gateway(const std::vector<std::string>& command_line, const GatewayPrograms& programs);

// The same for a live process of this user.
bool is_gateway_process(platform::ProcessId pid);

// The program a process runs, for a log line: its executable (never its arguments).
std::string describe_process(platform::ProcessId pid);

}  // namespace kestrun::gateway
