/*
 * Keeps three small per-user documents as whole files and hands their text back unparsed. Each
 * exported function only pairs a path with an error format; save_text and read_record_text do the
 * shared work and put the cause into the format's placeholder. Paths are worked out anew on each
 * call, and no state is held between calls.
 */
#include "gateway/message_records.h"

#include <filesystem>
#include <fmt/format.h>

#include "base/json_text.h"
#include "config/config_store.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrun::gateway {

namespace {

namespace fs = std::filesystem;

// Tries the home folder, then the temporary folder, then a fixed path, so callers get a path in
// each case and need no error branch of their own.
fs::path records_dir() {
    if (auto home = platform::home_dir()) return *home / ".drumvale";
    if (auto temp = platform::user_temp_dir()) return *temp / ".drumvale";
    return fs::path("/nonexistent/.drumvale");
}

fs::path active_msg_path() { return records_dir() / ".panel-active-msg.json"; }
fs::path forwarded_path() { return records_dir() / ".panel-forwarded-subagents.json"; }
fs::path runs_path() { return records_dir() / "subagents" / "runs.json"; }

// Replaces the file whole; the folder must exist already.
Status save_text(const fs::path& path, std::string_view data, std::string_view error_format) {
    // Looking up the parent first ends the save with that lookup's error before any write is
    // tried.
    if (auto folder = platform::file_info(path.parent_path()); !folder) {
        return fail(fmt::format(fmt::runtime(error_format), folder.error().message()));
    }
    if (auto done = config::replace_file(config::write_target(path), data); !done) {
        return fail(fmt::format(fmt::runtime(error_format), done.error()));
    }
    return {};
}

// Has three outcomes: an error, an empty optional when read_bytes finds nothing to return, or the
// text. Callers must test both layers before using the string.
Result<std::optional<std::string>> read_record_text(const fs::path& path, std::string_view error_format) {
    auto bytes = config::read_bytes(path);
    if (!bytes) return fail(fmt::format(fmt::runtime(error_format), bytes.error()));
    if (!*bytes) return std::optional<std::string>{};
    // Bytes that are not UTF-8 are refused rather than repaired, so a caller never receives
    // altered text.
    if (!is_valid_utf8(**bytes)) {
        return fail(fmt::format(fmt::runtime(error_format), "stream did not contain valid UTF-8"));
    }
    return std::move(*bytes);
}

}  // namespace

Status save_active_msg_meta(std::string_view data) {
    return save_text(active_msg_path(), data, "Failed to write active msg meta: {}");
}

Result<std::optional<std::string>> read_active_msg_meta() {
    return read_record_text(active_msg_path(), "Failed to read active msg meta: {}");
}

void clear_active_msg_meta() {
    // The error_code overload keeps remove from throwing on a filesystem error; the code is then
    // dropped.
    std::error_code ec;
    fs::remove(active_msg_path(), ec);
}

Status save_forwarded_subagent_runs(std::string_view data) {
    return save_text(forwarded_path(), data, "write forwarded: {}");
}

Result<std::optional<std::string>> read_forwarded_subagent_runs() {
    return read_record_text(forwarded_path(), "read forwarded: {}");
}

Result<std::optional<std::string>> read_subagent_runs() { return read_record_text(runs_path(), "read runs.json: {}"); }

}  // namespace kestrun::gateway
