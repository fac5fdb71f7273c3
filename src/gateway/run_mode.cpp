/*
 * Converts the run mode between its enum, its JSON string and the word kept on disk. run_mode_text
 * supplies the spelling for JSON and for writing, while read_run_mode compares against its own
 * literals, so a new mode has to be added in both.
 */
#include "gateway/run_mode.h"

#include <fmt/format.h>

#include "base/json_shape.h"
#include "base/json_text.h"
#include "config/config_store.h"
#include "config/container_dir.h"
#include "platform/text.h"

namespace kestrun::gateway {

std::string_view run_mode_text(RunMode mode) {
    switch (mode) {
        case RunMode::Container: return "container";
        case RunMode::Sandbox: return "sandbox";
        // Native leaves the switch for the final return, which also gives a value outside the
        // enumerators a defined text.
        case RunMode::Native: break;
    }
    return "native";
}

Result<RunMode> parse_run_mode(const json& value) {
    // The names passed below follow this array's order, because the index that comes back is used
    // on it: "sandbox" is third, so index 2 yields RunMode::Sandbox.
    constexpr RunMode modes[] = {RunMode::Native, RunMode::Container, RunMode::Sandbox};
    const auto index = TRY(shape::read_variant(
        value, "RunMode", {run_mode_text(modes[0]), run_mode_text(modes[1]), run_mode_text(modes[2])}));
    return modes[index];
}

json serialize_run_mode(RunMode mode) { return std::string(run_mode_text(mode)); }

Result<RunMode> read_run_mode() {
    const auto path = config::container_config_dir() / kRunModeFileName;
    auto bytes = config::read_bytes(path);
    if (!bytes) return fail(fmt::format("Failed to read run mode: {}", bytes.error()));
    if (!*bytes) return RunMode::Native;
    if (!is_valid_utf8(**bytes)) return fail("Failed to read run mode: stream did not contain valid UTF-8");
    // Trimming lets "sandbox\n" from a hand-edited file count. The comparison is case-sensitive,
    // so "Sandbox" ends up as Native.
    const auto word = platform::trim_white_space(**bytes);
    if (word == "sandbox") return RunMode::Sandbox;
    if (word == "container") return RunMode::Container;
    return RunMode::Native;
}

Status write_run_mode(RunMode mode) {
    const auto dir = config::container_config_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto path = dir / kRunModeFileName;
    if (auto done = config::replace_file(config::write_target(path), run_mode_text(mode)); !done) {
        return fail(fmt::format("Failed to write run mode: {}", done.error()));
    }
    return {};
}

}  // namespace kestrun::gateway
