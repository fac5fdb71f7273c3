#include "gateway/gateway_package.h"

#include "gateway/start_log.h"
#include "install/paths.h"
#include "install/resources.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrun::gateway {

GatewayPackage find_gateway_package(const App& app) {
    // What the launch step takes (launch.cpp): the wrapper, node on the entry script, or
    // the bare command.
    if (install::bundled_wrapper_path()) return GatewayPackage::Installed;
    if (platform::path_exists(install::bundled_node_exe()) && platform::path_exists(start_log::entry_script())) {
        return GatewayPackage::Installed;
    }
    if (platform::find_program("drumvale", platform::env("PATH").value_or(""))) return GatewayPackage::Installed;
    // What the install step takes: it installs when the manifest is there, and the package
    // must be there to install.
    if (auto resources = install::bundled_resource_dir(app);
        resources && platform::path_exists(*resources / "manifest.json") &&
        platform::path_exists(*resources / "drumvale" / "package" / "dist" / "index.js")) {
        return GatewayPackage::Packaged;
    }
    return GatewayPackage::Missing;
}

std::string_view gateway_package_text(GatewayPackage package) {
    switch (package) {
        case GatewayPackage::Installed: return "installed";
        case GatewayPackage::Packaged: return "packaged";
        case GatewayPackage::Missing: return "missing";
    }
    return "missing";
}

}  // namespace kestrun::gateway
