#pragma once
// The gateway configuration document: read whole, changed, written back whole through
// ConfigStore. Every feature that touches the configuration goes through these.
#include <functional>
#include <string>

#include "base/outcome.h"
#include "config/config_store.h"
#include "config/state_dir.h"

namespace kestrun::config {

// The document; a missing file reads as {}. Errors: the path's error,
// "Failed to read config file: {}" (also for text that is not UTF-8),
// "Failed to parse config: {}" (also for a byte-order mark or JSON5 syntax).
Result<json> read_gateway_config();

// Stores `document` (any JSON value) after copying the old file to its json.bak.
// Errors: the path's error, "Failed to create config directory: {}",
// "Failed to serialize config: {}", "Failed to write config file: {}".
Status write_gateway_config(const json& document);

// How an update of the configuration file treats the old file.
enum class Backup { None, Copy };

// Read-modify-write of the configuration under its lock, with the texts above. An
// unreadable or unparsable file is answered with its error and never overwritten.
// Backup::Copy makes the json.bak copy when the write happens.
Status update_gateway_config(const std::function<Result<Change>(json&)>& modify, Backup backup);

// Holds the configuration file's write lock while another program changes the file (the
// gateway's command line adding a channel, say), so no panel process writes meanwhile.
// Nothing that writes the configuration may be called while it is held.
Result<WriteLock> lock_gateway_config();

// Adds to `target` what it lacks from `source`, recursively; the target's values win.
// Nothing happens unless both are objects.
void merge_json(json& target, const json& source);

// Command bodies.
Result<bool> config_exists();
Result<std::string> get_config_path_info();

}  // namespace kestrun::config
