#pragma once
// Where a gateway start finds the gateway it runs: installed, in this panel's packaged
// resources (the start installs it from there), or nowhere, which is how a panel built
// without the gateway package looks until the user installs Drumvale. The status carries
// it ("gateway_package"), so the interface can tell that case from other failed starts.
#include <string_view>

#include "shell/events.h"

namespace kestrun::gateway {

enum class GatewayPackage {
    Installed,  // the launcher, the private runtime with the entry script, or a `drumvale` on PATH
    Packaged,   // not installed, but the packaged resources hold the manifest and the package
    Missing,    // neither
};

// A fresh look at the files and the search path; nothing is started or written.
GatewayPackage find_gateway_package(const App& app);

// "installed", "packaged" or "missing".
std::string_view gateway_package_text(GatewayPackage package);

}  // namespace kestrun::gateway
