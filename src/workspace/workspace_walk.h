#pragma once
// Places inside the workspace opened without following a link: from the workspace root
// each folder is opened relative to the one before it (platform::Directory), and a link
// anywhere below the root is refused, not followed, whether it points out of the
// workspace or back into it. The agent can plant links (it has a shell); whatever the
// panel reads from or writes into its own folders (attachments, task folders, the
// progress file) goes through here. The root itself is taken as the user set it up.
#include <filesystem>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/files.h"

namespace kestrun::workspace {

enum class MissingFolders { Fail, Create };

// The reason a walk gives for a link on its way: "{name} is a symbolic link".
std::string link_refusal(const std::string& name);

// Opens `folders` (single names, none "", "." or "..") below the workspace folder `root`.
// With MissingFolders::Create the root and any missing folder on the way are made. The
// error is the reason alone (the system's text, or link_refusal); with Fail a missing
// folder answers the system's "No such file or directory".
Result<platform::Directory> open_workspace_folder(const std::filesystem::path& root,
                                                  const std::vector<std::string>& folders, MissingFolders missing);

}  // namespace kestrun::workspace
