#pragma once
// The global installation road, gateway half: the gateway installed with npm's global
// installation (or, for developers, built from a source checkout and linked), its own
// onboarding run, and the text that tells how to get Node.js.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/os_family.h"
#include "platform/process.h"
#include "shell/events.h"

namespace kestrun::setup {

// Runs `line` through the login shell (bash -l -c line) and captures its output; no limit.
Result<platform::Captured> run_login_shell(const std::string& line);

// npm on the search path, else npm in the node folder that install_nodejs fills.
std::optional<std::filesystem::path> find_npm();

// The folders that may hold a gateway source checkout: the setting DEV_CHECKOUT_DIR when
// it names one; in debug builds also drumvale-core beside the current folder and
// ~/Project/kestrun/drumvale-core.
std::vector<std::filesystem::path> dev_checkout_candidates();

// The first candidate whose package.json names "drumvale" and mentions drumvale.mjs.
std::optional<std::filesystem::path> find_dev_checkout(const std::vector<std::filesystem::path>& candidates);

struct GlobalRoadWaits {
    // The short pauses between the developer road's stages.
    std::function<void(std::chrono::milliseconds)> pause;
};

// The developer road when a checkout is found, else npm install -g of the setting
// GLOBAL_DRUMVALE_SPEC over whatever is installed. "install-progress" events with step
// "installing" (the npm road ends at 50, the developer road at 90).
Status install_drumvale(const App& app, const GlobalRoadWaits& waits = {});

// "Download and install from: {NODE_DOWNLOAD_PAGE_URL}\n\n" and the system's package
// manager: "Or use apt:\nsudo apt-get install nodejs" on Linux, "Or use
// winget:\nwinget install OpenJS.NodeJS.LTS" on Windows.
std::string get_node_install_instructions(platform::OsFamily family);
std::string get_node_install_instructions();

// Starts the drumvale found on PATH (absolute folders only) by its path with "onboard"
// and, when asked, "--install-daemon". Events with step "onboarding": 60, 80.
// "Failed to run drumvale: {}", "Onboard failed:\n{stderr}\n{stdout}".
Status run_onboard(const App& app, bool install_daemon);

}  // namespace kestrun::setup
