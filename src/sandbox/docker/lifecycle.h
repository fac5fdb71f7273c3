#pragma once
// The commands on one container named by its listed id: start, stop, restart, its last
// log lines, removal. Each is one `docker` call with the id as one argument.
#include <chrono>
#include <cstdint>
#include <functional>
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

// What a switch to container mode asks of the local gateway it replaces; tests give their own.
struct NativeGateway {
    std::function<bool()> running;                  // one answers on the gateway port
    std::function<Result<std::string>()> start;     // starts it again (in the background)
};
NativeGateway panel_native_gateway(const App& app);

// Puts back what a switch to container mode changed (the run mode `previous`, and the local
// gateway when `restart`), and says after `error` what stays changed: "The run mode stays
// \"container\": {}", "The local gateway stopped for the container did not start again: {}".
std::string undo_container_switch(std::string error, gateway::RunMode previous, bool restart,
                                  const NativeGateway& native);

// Stops a native gateway, records the run mode "container", runs `docker start`; when
// Docker refuses or does not answer within its limit, the previous run mode is written back
// and a local gateway that ran is started again (undo_container_switch). Then waits the
// setting CONTAINER_START_WAIT_MS. "Container started".
Result<std::string> start_container(const App& app, std::string_view id, const NativeGateway& native);
Result<std::string> start_container(const App& app, std::string_view id);
Result<std::string> stop_container(std::string_view id);        // "Container stopped"
Result<std::string> restart_container(std::string_view id);     // "Container restarted"
// `docker logs --tail <lines> <id>`: its standard output, trimmed.
Result<std::string> container_logs(std::string_view id, uint32_t lines);
// Inspects the name, removes (with -f when `force`), then deletes the name's token entry
// and, for the gateway container, the "drumvale-gateway" entry. "Container removed".
Result<std::string> remove_container(std::string_view id, bool force);

}  // namespace kestrun::sandbox
