#pragma once
// Small documents the interface keeps on disk, stored and returned as opaque text, all in
// ~/.drumvale (which nothing here creates).
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::gateway {

// "Failed to write active msg meta: {}".
Status save_active_msg_meta(std::string_view data);
// The text, or none when there is no file. "Failed to read active msg meta: {}".
Result<std::optional<std::string>> read_active_msg_meta();
// Deletes the file when it exists; never fails.
void clear_active_msg_meta();

// "write forwarded: {}".
Status save_forwarded_subagent_runs(std::string_view data);
// "read forwarded: {}".
Result<std::optional<std::string>> read_forwarded_subagent_runs();

// The gateway's subagents/runs.json, or none. "read runs.json: {}".
Result<std::optional<std::string>> read_subagent_runs();

}  // namespace kestrun::gateway
