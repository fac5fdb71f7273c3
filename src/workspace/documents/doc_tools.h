#pragma once
// The document tools: the five command-line programs text extraction relies on, which of
// them the search path holds, and their installation through the system's package
// manager (Chocolatey, apt-get or Homebrew, chosen by the system name passed in).
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"
#include "shell/system_packages.h"

namespace kestrun::workspace {

// The operating system's name as the build reports it: "linux" or "windows" ("macos"
// elsewhere). Operations that take a system name get this one from the commands.
std::string_view build_system_name();

// One catalogue row; its JSON members keep this order.
struct DocToolInfo {
    std::string name;
    std::string command;
    bool installed = false;
    std::vector<std::string> formats;
    std::string brew_package;
    std::string apt_package;
    std::string choco_package;

    ordered_json to_json() const;
};

// The five rows in catalogue order, each `installed` tested afresh.
std::vector<DocToolInfo> doc_tool_catalogue();
ordered_json catalogue_json(const std::vector<DocToolInfo>& rows);

// The apt road runs apt-get as shell/system_packages.h does (`AptAccess`).
struct DocToolRoads {
    std::string system = std::string(build_system_name());
    AptAccess apt = AptAccess::Sudo;  // set from the process's rights by default_roads()
};
DocToolRoads default_doc_tool_roads();

// Installs the missing tools (and catdoc, which .doc needs, on the apt and Homebrew
// roads) with "install-progress" events of step "doc-tools"; answers the catalogue, as
// checked before when nothing was missing, else as checked after the installation.
Result<std::vector<DocToolInfo>> install_missing_doc_tools(const App& app, const DocToolRoads& roads);

}  // namespace kestrun::workspace
