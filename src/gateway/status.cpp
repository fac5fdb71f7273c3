#include "gateway/status.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json_text.h"
#include "config/config_store.h"
#include "config/state_dir.h"
#include "gateway/gateway_package.h"
#include "gateway/port_holder.h"
#include "gateway/probes.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/status_events.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "platform/task_pool.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

// Counts the containers on a thread of its own and waits at most `limit`; the count
// itself gives up at that limit too (the container query is ended), so a count that takes
// longer is abandoned only for the moment its thread needs to end.
ContainerCounts count_containers(std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<ContainerCounts> counts;
        bool finished = false;
    };
    auto shared = std::make_shared<Shared>();
    auto services = sandbox_services();
    std::thread([shared, services, limit] {
        auto counted = services->count_gateway_containers(limit);
        std::lock_guard lock(shared->mutex);
        if (counted) shared->counts = *counted;
        shared->finished = true;
        shared->done.notify_all();
    }).detach();
    platform::BlockingSection blocking;
    std::unique_lock lock(shared->mutex);
    shared->done.wait_for(lock, limit, [&] { return shared->finished; });
    return shared->counts.value_or(ContainerCounts{});
}

// The top-level "version" text of the gateway configuration, read as plain JSON.
json configured_version() {
    auto path = config::gateway_config_path();
    if (!path) return nullptr;
    auto bytes = config::read_bytes(*path);
    if (!bytes || !*bytes || !is_valid_utf8(**bytes)) return nullptr;
    auto document = parse_json_strict<json>(**bytes);
    if (!document || !document->is_object()) return nullptr;
    auto it = document->find("version");
    if (it == document->end() || !it->is_string()) return nullptr;
    return *it;
}

ordered_json status_object(bool running, bool native_running, json pid, json port, json mode, json uptime,
                           json version, std::string_view run_mode, uint32_t container_count,
                           uint32_t containers_running, const GatewayPortLook& port_look,
                           json gateway_package) {
    ordered_json status = ordered_json::object();
    status["running"] = running;
    status["native_running"] = native_running;
    status["pid"] = pid;
    status["port"] = port;
    status["mode"] = mode;
    status["uptime"] = uptime;
    status["channels_connected"] = 0;
    status["channels_total"] = 0;
    status["version"] = version;
    status["daemon_installed"] = false;
    status["run_mode"] = run_mode;
    status["container_count"] = container_count;
    status["containers_running"] = containers_running;
    // The port answers, but another program holds it: who, as far as it can be told.
    status["port_taken"] = port_look.foreign ? foreign_listener_json(*port_look.foreign) : ordered_json(nullptr);
    status["gateway_package"] = gateway_package;
    return status;
}

}  // namespace

std::string format_uptime(uint64_t seconds) {
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

namespace {

ordered_json current_gateway_status() {
    const auto mode = read_run_mode().value_or(RunMode::Native);
    const auto timings = gateway_timings();

    if (mode == RunMode::Sandbox) {
        const auto vm = sandbox_services()->vm_status();
        // The machine forwards the port: a listener that is the machine is the gateway's.
        std::optional<platform::ProcessId> machine;
        if (vm.running && vm.pid) machine = *vm.pid;
        const auto port = look_at_gateway_port(machine);
        const bool answered = port.serves_gateway();
        return status_object(answered, false, vm.running && vm.pid ? json(*vm.pid) : json(nullptr),
                             answered ? json(kGatewayPort) : json(nullptr), "sandbox",
                             vm.running && vm.uptime_secs ? json(format_uptime(*vm.uptime_secs)) : json(nullptr),
                             nullptr, "sandbox", 0, vm.running ? 1 : 0, port, nullptr);
    }

    ContainerCounts counts;
    if (mode == RunMode::Container) counts = count_containers(timings.container_listing);

    // Before the probe's lines, which stay together. The lines go to the debug log, not to
    // standard error: the page reads the status every 15 s, and a panel started from a
    // terminal would fill it.
    const json package = std::string(gateway_package_text(find_gateway_package(App{})));
    const auto port = look_at_gateway_port();
    debug_log(fmt::format("[StatusCheck] port_listening={}", port.answers));
    if (port.foreign) {
        debug_log(fmt::format("[StatusCheck] Port 18789 is held by PID {} ({}), which is not a gateway",
                              port.foreign->pid ? std::to_string(*port.foreign->pid) : "unknown",
                              port.foreign->name.value_or("an unknown program")));
    }
    const bool answered = port.serves_gateway();
    const auto run_mode = run_mode_text(mode);
    if (answered || counts.running > 0) {
        debug_log("[StatusCheck] Port listening, using HTTP + config for status (no subprocess)");
        return status_object(true, answered, nullptr, kGatewayPort, "native", nullptr, configured_version(), run_mode,
                             counts.total, counts.running, port, package);
    }
    return status_object(false, false, nullptr, nullptr, nullptr, nullptr, nullptr, run_mode, counts.total, 0, port, package);
}

}  // namespace

ordered_json get_gateway_status() {
    // Taken first: an event sent while the answer is made is newer than it.
    const uint64_t seq = gateway_status_sequence();
    auto status = current_gateway_status();
    status["seq"] = seq;
    return status;
}

}  // namespace kestrun::gateway
