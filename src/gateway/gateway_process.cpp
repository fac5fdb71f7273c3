#include "gateway/gateway_process.h"

#include <fmt/format.h>

#include "base/json_limits.h"
#include "base/outcome.h"
#include "gateway/start_log.h"
#include "install/paths.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun::gateway {

namespace {

using Clock = std::chrono::system_clock;

// The same file, written as given or reached through links.
bool names_file(const std::string& arg, const fs::path& known) {
    if (arg.empty() || known.empty()) return false;
    const fs::path path(arg);
    if (path.lexically_normal() == known.lexically_normal()) return true;
    if (!path.is_absolute()) return false;
    std::error_code a, b;
    const auto real = fs::weakly_canonical(path, a);
    const auto known_real = fs::weakly_canonical(known, b);
    return !a && !b && real == known_real;
}

// A launcher named drumvale, or the entry script of a drumvale package.
bool names_a_gateway_program(const std::string& arg) {
    const fs::path path(arg);
    if (path.filename() == "drumvale") return true;
    return arg.ends_with("/drumvale/dist/index.js");
}

bool has_gateway_run_after(const std::vector<std::string>& line, size_t index) {
    for (size_t i = index + 1; i + 1 < line.size(); ++i) {
        if (line[i] == "gateway" && line[i + 1] == "run") return true;
    }
    return false;
}

}  // namespace

fs::path tracked_gateway_path() {
    auto temp = platform::user_temp_dir();
    return (temp ? *temp : fs::path("/nonexistent")) / "gateway-process.json";
}

bool track_gateway(platform::ProcessId pid) {
    auto run = platform::process_run(pid);
    if (!run) return false;
    const auto launched =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    const json record{{"pid", run->pid},
                      {"start_ticks", run->start_ticks},
                      {"boot_id", run->boot_id},
                      {"launched_ms", launched}};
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
    tracked.launched = Clock::time_point(std::chrono::milliseconds(launched->get<long long>()));
    return tracked;
}

void forget_tracked_gateway() { (void)platform::remove_file(tracked_gateway_path()); }

std::optional<TrackedGateway> live_tracked_gateway() {
    auto tracked = read_tracked_gateway();
    if (!tracked || platform::process_run(tracked->run.pid) != tracked->run) return std::nullopt;
    return tracked;
}

GatewayPrograms installed_gateway_programs() { return {start_log::entry_script(), install::bundled_wrapper_file()}; }

bool runs_gateway(const std::vector<std::string>& command_line, const GatewayPrograms& programs) {
    for (size_t i = 0; i < command_line.size(); ++i) {
        const auto& arg = command_line[i];
        if (names_file(arg, programs.entry) || names_file(arg, programs.launcher)) return true;
        if (names_a_gateway_program(arg) && has_gateway_run_after(command_line, i)) return true;
    }
    return false;
}

bool is_gateway_process(platform::ProcessId pid) {
    auto line = platform::process_command_line(pid);
    return line && runs_gateway(*line, installed_gateway_programs());
}

std::string describe_process(platform::ProcessId pid) {
    // The executable only: another program's arguments may carry its secrets.
    if (auto exe = platform::process_executable(pid)) return exe->string();
    return "an unknown program";
}

}  // namespace kestrun::gateway
