#pragma once
// What happens around the agent's workspace when a message from the app reaches it:
// attachments saved under "from-app", a task folder under "from-ai", and the progress
// file of an interrupted task read back after a restart.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::workspace {

// An attachment's name made harmless: "/", "\" and NUL become "_", then each ".."
// (from the left, without overlap) becomes "_".
std::string sanitize_attachment_name(std::string_view name);

// A task id reduced to Unicode letters and digits, "-" and "_".
std::string sanitize_task_id(std::string_view task_id);

// Decodes the Base64 bytes and saves them in "from-app" as "<local %Y%m%d_%H%M%S>_<name>",
// created exclusively (0600); when that name is taken, "-1", "-2", … go before the
// extension. Answers the file's full path.
Result<std::string> save_media_to_workspace(std::string_view data_base64, std::string_view filename,
                                            std::chrono::system_clock::time_point now);

// Creates "from-ai/task-<sanitised id>" (an existing one is fine) and answers its path.
Result<std::string> create_task_workspace(std::string_view task_id);

// The text of the agent's progress file, nothing when there is none.
Result<std::optional<std::string>> read_task_progress();

}  // namespace kestrun::workspace
