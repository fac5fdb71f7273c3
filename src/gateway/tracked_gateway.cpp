/*
 * Keeps a small JSON record of the launched gateway and later tells whether a running process is
 * still that one. Launch data goes from the process table through write_record into the file;
 * read_tracked_gateway checks its shape on the way back, and live_tracked_gateway compares it with
 * the process table again. The state lives in the file, not in memory, so another process using
 * the same folder sees the same record.
 */
#include "gateway/tracked_gateway.h"

#include <algorithm>

#include "base/json_limits.h"
#include "base/outcome.h"
#include "config/service_token.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process_id.h"
#include "platform/sha256.h"

namespace kestrun::gateway {

using WallClock = std::chrono::system_clock;

fs::path tracked_gateway_path() {
    auto temp = platform::user_temp_dir();
    return (temp ? *temp : fs::path("/nonexistent")) / "gateway-process.json";
}

namespace {

// "sha256:<64 hex digits>" of the token, "none" without one: the record names the account
// the gateway works for without holding its secret.
std::string token_fingerprint(const std::optional<std::string>& token) {
    if (!token) return "none";
    platform::Sha256 digest;
    digest.update(*token);
    return "sha256:" + digest.hex_digest();
}

// The fingerprint of the token the configuration holds now; nothing when it cannot be read.
std::optional<std::string> configured_token_fingerprint() {
    // Two layers: the outer one is empty when the configuration cannot be read, the inner one when
    // it holds no token. The first gives nothing, the second the text "none", so the two cases
    // stay apart.
    auto token = config::configured_service_token();
    if (!token) return std::nullopt;
    return token_fingerprint(*token);
}

bool write_record(const TrackedGateway& tracked) {
    json record{{"pid", tracked.run.pid},
                {"start_ticks", tracked.run.start_ticks},
                {"boot_id", tracked.run.boot_id},
                {"launched_ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(tracked.launched.time_since_epoch()).count()},
                {"launcher_pid", tracked.launcher}};
    // An unknown token leaves the member out, and the reader then leaves the field empty too.
    if (tracked.service_token) record["service_token"] = *tracked.service_token;
    return platform::write_file_atomically(tracked_gateway_path(), record.dump()).has_value();
}

}  // namespace

bool track_gateway(platform::ProcessId pid) {
    // A process that has already ended has no run to record; an earlier record then stays as it
    // was.
    auto run = platform::process_run(pid);
    if (!run) return false;
    TrackedGateway tracked;
    tracked.run = *run;
    // Cut to whole milliseconds, the unit the file stores, so the value in memory equals the one
    // read back.
    tracked.launched = std::chrono::floor<std::chrono::milliseconds>(WallClock::now());
    tracked.launcher = platform::current_process_id();
    tracked.service_token = configured_token_fingerprint();
    return write_record(tracked);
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
    // The types are checked before the get calls, which throw on a wrong one. The parser stores
    // whole numbers from zero up as unsigned, so start_ticks of -1 is refused here.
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
    // The launcher and the token are optional: a missing or mistyped one keeps the default, 0 or
    // nothing, and the record still counts.
    if (const auto launcher = record.find("launcher_pid"); launcher != record.end() && launcher->is_number_integer())
        tracked.launcher = launcher->get<platform::ProcessId>();
    if (const auto token = record.find("service_token"); token != record.end() && token->is_string())
        tracked.service_token = token->get<std::string>();
    return tracked;
}

void forget_tracked_gateway() { (void)platform::remove_file(tracked_gateway_path()); }

std::optional<TrackedGateway> live_tracked_gateway() {
    auto tracked = read_tracked_gateway();
    // An ended process gives an empty optional, which is unequal to the recorded run, so this one
    // comparison covers both a dead process and a reused id.
    if (!tracked || platform::process_run(tracked->run.pid) != tracked->run) return std::nullopt;
    return tracked;
}

bool tracked_gateway_token_differs(const TrackedGateway& tracked) {
    if (!tracked.service_token) return false;
    const auto now = configured_token_fingerprint();
    return now && *now != *tracked.service_token;
}

void note_configured_token_for_tracked_gateway() {
    auto tracked = live_tracked_gateway();
    if (!tracked) return;
    // If the configuration cannot be read now, the fingerprint is dropped from the record, and
    // tracked_gateway_token_differs then answers false.
    tracked->service_token = configured_token_fingerprint();
    (void)write_record(*tracked);
}

bool tracked_gateway_listens_on(const TrackedGateway& tracked, uint16_t port) {
    const auto owners = platform::listening_owners(port);
    // A failed query and a port with no listener both count as "not listening".
    if (!owners || owners->empty()) return false;
    auto listens = [&owners](platform::ProcessId pid) { return std::ranges::find(*owners, pid) != owners->end(); };
    if (listens(tracked.run.pid)) return true;
    // The gateway leads a session of its own, so its group bears its id.
    return std::ranges::any_of(platform::find_group_processes(tracked.run.pid), listens);
}

}  // namespace kestrun::gateway
