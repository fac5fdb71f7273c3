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

// A task id reduced to Unicode letters and digits, "-" and "_".
std::string sanitize_task_id(std::string_view task_id);

// Decodes the Base64 bytes and saves them in "from-app" as "<local %Y%m%d_%H%M%S>_<name>",
// made a file name by platform::file_name_from_outside (separators and ".." replaced,
// control and bidirectional characters dropped, shortened to fit), created exclusively
// (0600); when that name is taken, "-1", "-2", … go before the extension. Answers the
// file's full path.
Result<std::string> save_media_to_workspace(std::string_view data_base64, std::string_view filename,
                                            std::chrono::system_clock::time_point now);

// Creates "from-ai/task-<sanitised id>" (an existing one is fine; a name too long for a
// file name is shortened) and answers its path.
Result<std::string> create_task_workspace(std::string_view task_id);

// The text of the agent's progress file, nothing when there is none.
Result<std::optional<std::string>> read_task_progress();

}  // namespace kestrun::workspace
