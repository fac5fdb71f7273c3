#pragma once
// The commands on one container named by its listed id: start, stop, restart, its last
// log lines, removal. Each is one `docker` call with the id as one argument.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "gateway/run_mode.h"
#include "shell/events.h"

namespace kestrun::sandbox {

// An id Docker could take for an option ("-f", "--help") or that holds blanks is refused
// before anything runs: "Invalid container id: {}". Ids match [A-Za-z0-9][A-Za-z0-9_.-]*.
Status check_container_id(std::string_view id);

// The run mode to write back when a container step fails: the mode read before the
// switch (native when it cannot be read).
gateway::RunMode current_run_mode();

// Sleeps on a task thread without starving the pool.
void pause_for(std::chrono::milliseconds how_long);

// Stops a native gateway, records the run mode "container", runs `docker start`; when
// Docker refuses, the previous run mode is written back. Then waits the setting
// CONTAINER_START_WAIT_MS. "Container started".
Result<std::string> start_container(const App& app, std::string_view id);
Result<std::string> stop_container(std::string_view id);        // "Container stopped"
Result<std::string> restart_container(std::string_view id);     // "Container restarted"
// `docker logs --tail <lines> <id>`: its standard output, trimmed.
Result<std::string> container_logs(std::string_view id, uint32_t lines);
// Inspects the name, removes (with -f when `force`), then deletes the name's token entry
// and, for the gateway container, the "drumvale-gateway" entry. "Container removed".
Result<std::string> remove_container(std::string_view id, bool force);

}  // namespace kestrun::sandbox
