#include "gateway/tracked_gateway.h"

#include <algorithm>

#include "base/json_limits.h"
#include "base/outcome.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process_id.h"

namespace kestrun::gateway {

using WallClock = std::chrono::system_clock;

fs::path tracked_gateway_path() {
    auto temp = platform::user_temp_dir();
    return (temp ? *temp : fs::path("/nonexistent")) / "gateway-process.json";
}

bool track_gateway(platform::ProcessId pid) {
    auto run = platform::process_run(pid);
    if (!run) return false;
    const auto launched =
        std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
    const json record{{"pid", run->pid},
                      {"start_ticks", run->start_ticks},
                      {"boot_id", run->boot_id},
                      {"launched_ms", launched},
                      {"launcher_pid", platform::current_process_id()}};
    return platform::write_file_atomically(tracked_gateway_path(), record.dump()).has_value();
}

std::optional<TrackedGateway> read_tracked_gateway() {
    auto content = platform::read_regular_file(tracked_gateway_path());
    if (!content) return std::nullopt;
    const auto parsed = parse_json_limited(content->data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json& record = *parsed;
    const auto pid = record.find("pid");
    const auto ticks = record.find("start_ticks");
    const auto boot = record.find("boot_id");
    const auto launched = record.find("launched_ms");
    if (pid == record.end() || !pid->is_number_integer() || ticks == record.end() ||
        !ticks->is_number_unsigned() || boot == record.end() || !boot->is_string() || launched == record.end() ||
        !launched->is_number_integer()) {
        return std::nullopt;
    }
    TrackedGateway tracked;
    tracked.run.pid = pid->get<platform::ProcessId>();
    tracked.run.start_ticks = ticks->get<unsigned long long>();
    tracked.run.boot_id = boot->get<std::string>();
    tracked.launched = WallClock::time_point(std::chrono::milliseconds(launched->get<long long>()));
    if (const auto launcher = record.find("launcher_pid"); launcher != record.end() && launcher->is_number_integer())
        tracked.launcher = launcher->get<platform::ProcessId>();
    return tracked;
}

void forget_tracked_gateway() { (void)platform::remove_file(tracked_gateway_path()); }

std::optional<TrackedGateway> live_tracked_gateway() {
    auto tracked = read_tracked_gateway();
    if (!tracked || platform::process_run(tracked->run.pid) != tracked->run) return std::nullopt;
    return tracked;
}

bool tracked_gateway_listens_on(const TrackedGateway& tracked, uint16_t port) {
    const auto owners = platform::listening_owners(port);
    if (!owners || owners->empty()) return false;
    auto listens = [&owners](platform::ProcessId pid) { return std::ranges::find(*owners, pid) != owners->end(); };
    if (listens(tracked.run.pid)) return true;
    // The gateway leads a session of its own, so its group bears its id.
    return std::ranges::any_of(platform::find_group_processes(tracked.run.pid), listens);
}

}  // namespace kestrun::gateway
