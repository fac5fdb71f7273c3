// The gateway package imports itself by name (its plugin SDK) and so needs a copy of
// itself in its own node_modules. npm removes that folder when it installs the
// dependencies, so the npm installation rebuilds it too. Callers hold the install lock.
#include "install/self_reference.h"

#include <fmt/format.h>

#include "install/copy_tree.h"
#include "install/paths.h"
#include "platform/files.h"
#include "shell/logs.h"

namespace kestrun::install {

namespace {

// CommonJS alias that re-exports the package's plugin SDK; exactly 70 bytes.
constexpr std::string_view kPluginSdkAlias =
    "\"use strict\";\nmodule.exports = require(\"./dist/plugin-sdk/index.js\");\n";

void write_alias(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);  // never write through a link left there
    FILE* out = std::fopen(path.c_str(), "wbx");
    if (!out) return;  // the alias is a convenience; its absence is only a missing module
    std::fwrite(kPluginSdkAlias.data(), 1, kPluginSdkAlias.size(), out);
    std::fclose(out);
}

}  // namespace

Status build_self_reference(const App& app, const std::filesystem::path& package_dir) {
    const auto seams = default_copy_seams();
    const auto self = package_dir / "node_modules" / "drumvale";
    std::error_code ec;
    if (config::path_exists(self) || fs::is_symlink(fs::symlink_status(self, ec))) fs::remove_all(self, ec);
    ec.clear();
    fs::create_directories(self, ec);
    if (ec) return fail(fmt::format("Failed to create node_modules/drumvale: {}", ec.message()));

    if (config::path_exists(package_dir / "package.json")) {
        (void)seams.copy_file(package_dir / "package.json", self / "package.json");
    }
    const auto sdk = package_dir / "dist" / "plugin-sdk";
    if (config::path_exists(sdk)) {
        TRY(copy_dir_recursive(sdk, self / "dist" / "plugin-sdk", seams));
    }
    if (config::path_exists(self / "dist" / "plugin-sdk" / "index.js")) write_alias(self / "plugin-sdk.js");
    install_log(app, "info",
                "[Install] Created self-reference copy: node_modules/drumvale (package.json + dist/plugin-sdk + CJS alias)");
    return {};
}

}  // namespace kestrun::install
