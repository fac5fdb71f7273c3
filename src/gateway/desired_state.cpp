/*
 * Keeps one word on disk saying whether the gateway was last meant to run or to stop. The writer
 * stores its word unchecked, while the reader accepts just two exact words and turns everything
 * else into "unknown".
 */
#include "gateway/desired_state.h"

#include <fmt/format.h>

#include "config/config_store.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

fs::path desired_state_path() {
    fs::path home;
    if (auto h = platform::home_dir()) {
        home = *h;
    } else if (auto temp = platform::user_temp_dir()) {
        home = *temp;
    } else {
        // Keeps the path absolute: an empty home would make it relative to the working directory.
        home = "/nonexistent";
    }
    return home / ".drumvale" / ".panel-gateway-desired-state";
}

std::string read_desired_state() {
    auto bytes = config::read_bytes(desired_state_path());
    if (!bytes || !*bytes) return "unknown";
    // Trimmed so that a trailing line feed, as in "running\n", still matches.
    auto word = platform::trim_white_space(platform::utf8_lossy(**bytes));
    if (word == "running" || word == "stopped") return word;
    return "unknown";
}

void write_desired_state(std::string_view state) {
    const auto path = desired_state_path();
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    (void)config::replace_file(config::write_target(path), state);
    debug_log(fmt::format("[DesiredState] Written: {}", state));
}

}  // namespace kestrun::gateway
