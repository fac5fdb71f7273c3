#include "install/cli_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "install/paths.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrun::install {

Command gateway_cli_command(const std::vector<std::string>& args) {
    const auto node = bundled_node_exe();
    const auto entry = bundled_drumvale_dir() / "dist" / "index.js";
    std::error_code ec;
    if (std::filesystem::exists(node, ec) && std::filesystem::exists(entry, ec)) {
        auto command = hidden_command(node.string());
        command.arg(entry.string());
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
        // Our own PATH after the runtime's folder; with none, no separator, so the current
        // folder never joins the search path.
        auto path = platform::env("PATH");
        auto node_dir = node.parent_path().string();
        command.set_env("PATH", platform::search_path_with(node_dir, path));
        return command;
    }
    auto command = hidden_command("drumvale");
    command.args = args;
    command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
    return command;
}

}  // namespace kestrun::install
