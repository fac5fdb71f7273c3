#pragma once
// Steps 3 and 4 of the gateway start on the host: install what is missing. Both log
// through gateway_log as "[AutoInstall]" and "[Deps]" lines.
#include <stop_token>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::gateway {

// Step 3. Reinstalls the private Node.js runtime and the gateway package from the
// packaged resources when they are missing or stale; otherwise only makes sure the
// package's package-lock.json is there (copied from the resources when it is not).
// Fails only when an installer fails: "Failed to install bundled Node.js: {}. ..." or
// "Failed to install bundled Drumvale: {}. ...". A stop requested on `stop` ends the
// runtime's installation at its current wait (the caller then answers the cancellation).
Status auto_install(const App& app, std::stop_token stop = {});

// Step 4. Runs the npm installation when the package is in place but its dependencies
// are not, unless one ran less than five minutes ago. Fails only when it fails:
// "Failed to install Drumvale dependencies: {}. Please check your network connection."
// A stop requested on `stop` ends npm at once, its whole tree killed.
Status install_dependencies(const App& app, std::stop_token stop = {});

}  // namespace kestrun::gateway
