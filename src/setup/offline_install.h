#pragma once
// Installs what the native run mode needs in one call: the private runtime, the gateway
// package from the packaged resources, and the packaged container image when Docker runs.
#include <string>

#include "base/outcome.h"
#include "install/node_runtime.h"
#include "shell/events.h"

namespace kestrun::setup {

// Holds the install lock throughout. Its own "install-progress" events: start 0, node 10,
// drumvale 40, docker 70 (only when Docker runs), config 90, complete 100, between those
// of the installers it calls. A failed image load is reported as ("docker", 80,
// "Docker image skipped: {}", completed, error = the load's text) and the installation
// goes on. Errors: "No bundled resources found" and the installers' texts.
Status run_offline_install(const App& app, const install::NodeInstallOptions& node = {});

}  // namespace kestrun::setup
