/*
 * Runs the Docker commands on a single container and keeps the run mode and stored tokens in step
 * with them. An id passes check_container_id before it reaches a command line. Starting is the
 * involved case: it remembers the run mode and whether a local gateway ran, stops that gateway,
 * records container mode, and undoes this if Docker fails. Removal reads the container's name
 * first, because tokens are stored by name and not by id.
 */
#include "sandbox/docker/lifecycle.h"

#include <thread>

#include <fmt/format.h>

#include "config/container_dir.h"
#include "gateway/probes.h"
#include "gateway/start.h"
#include "gateway/stop.h"
#include "platform/task_pool.h"
#include "sandbox/docker/docker_call.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

namespace {

// The ranges are spelled out so that the answer does not depend on the locale, and a byte above
// 127 is refused.
bool id_char(char c, bool first) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    return alnum || (!first && (c == '_' || c == '.' || c == '-'));
}

Result<std::string> docker(std::initializer_list<std::string_view> args) { return run_docker(docker_command(args)); }

// A call whose answer is a fixed text on success.
Result<std::string> simple_call(std::string_view verb, std::string_view id, std::string_view done) {
    // Docker's own output is dropped on success; its error is passed on as it is.
    TRY(check_container_id(id));
    TRY(docker({verb, id}));
    return std::string(done);
}

}  // namespace

Status check_container_id(std::string_view id) {
    bool valid = !id.empty();
    // The loop stops at the first bad character. "a-1" passes, while "-a1" fails at index 0, where
    // a dash is not allowed.
    for (size_t i = 0; valid && i < id.size(); ++i) valid = id_char(id[i], i == 0);
    if (!valid) return fail(fmt::format("Invalid container id: {}", id));
    return {};
}

gateway::RunMode current_run_mode() { return gateway::read_run_mode().value_or(gateway::RunMode::Native); }

void pause_for(std::chrono::milliseconds how_long) {
    // Must live until the sleep is over, so it is a named local of the function and not a
    // temporary.
    platform::BlockingSection blocking;
    std::this_thread::sleep_for(how_long);
}

// The start function holds `app` by reference, so `app` has to outlive the returned value.
NativeGateway panel_native_gateway(const App& app) {
    return {[] { return gateway::gateway_port_answers(); },
            [&app] { return gateway::start_gateway(app, false, std::nullopt); }};
}

std::string undo_container_switch(std::string error, gateway::RunMode previous, bool restart,
                                  const NativeGateway& native) {
    // A mode that cannot be written back does not stop the restart below; both messages can end up
    // after the original error.
    if (auto written = gateway::write_run_mode(previous); !written) {
        error += fmt::format(" The run mode stays \"container\": {}", written.error());
    }
    if (!restart) return error;
    if (auto started = native.start(); !started) {
        error += fmt::format(" The local gateway stopped for the container did not start again: {}", started.error());
    }
    return error;
}

Result<std::string> start_container(const App& app, std::string_view id, const NativeGateway& native) {
    TRY(check_container_id(id));
    const auto previous = current_run_mode();
    // Asked before the stop, since afterwards nothing would answer. If the mode was not native,
    // the port is not probed and a failure restarts nothing.
    const bool native_ran = previous == gateway::RunMode::Native && native.running();
    gateway::stop_gateway_processes(&app);
    (void)gateway::write_run_mode(gateway::RunMode::Container);
    // The switch is already made at this point, so any failure has to go through the undo instead
    // of a plain TRY.
    if (auto started = docker({"start", id}); !started) {
        return fail(undo_container_switch(started.error(), previous, native_ran, native));
    }
    pause_for(settings::milliseconds("CONTAINER_START_WAIT_MS"));
    return std::string("Container started");
}

Result<std::string> start_container(const App& app, std::string_view id) {
    return start_container(app, id, panel_native_gateway(app));
}

Result<std::string> stop_container(std::string_view id) { return simple_call("stop", id, "Container stopped"); }

Result<std::string> restart_container(std::string_view id) {
    return simple_call("restart", id, "Container restarted");
}

Result<std::string> container_logs(std::string_view id, uint32_t lines) {
    TRY(check_container_id(id));
    // The number's text is a temporary seen through a view; it lives until the end of this full
    // expression, which includes the run.
    return docker({"logs", "--tail", std::to_string(lines), id});
}

Result<std::string> remove_container(std::string_view id, bool force) {
    TRY(check_container_id(id));
    std::optional<std::string> name;
    // After the removal the id no longer leads to a name. A failed inspect does not prevent the
    // removal, it just leaves the tokens alone. Docker writes the name with a leading slash, so
    // "/drumvale-gateway" is stripped to "drumvale-gateway".
    if (auto inspected = docker({"inspect", "--format", "{{.Name}}", id})) {
        auto text = std::string_view(*inspected);
        while (text.starts_with('/')) text.remove_prefix(1);
        name = std::string(text);
    }
    if (force) {
        TRY(docker({"rm", "-f", id}));
    } else {
        TRY(docker({"rm", id}));
    }
    if (name) {
        (void)config::remove_container_token(*name);
        // The shared entry goes too, matching token_for_container, which falls back to it for
        // names containing this text.
        if (name->find("drumvale-gateway") != std::string::npos) (void)config::remove_container_token("drumvale-gateway");
    }
    return std::string("Container removed");
}

}  // namespace kestrun::sandbox
