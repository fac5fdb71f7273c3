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

// A link left in the alias's place is replaced, never written through.
Status write_alias(const fs::path& path) {
    if (auto written = platform::write_file_atomically(path, kPluginSdkAlias, platform::kReadableFile); !written) {
        return fail(fmt::format("Failed to write plugin-sdk.js: {}", written.error().message()));
    }
    return {};
}

}  // namespace

Status build_self_reference(const App& app, const std::filesystem::path& package_dir) {
    const auto seams = default_copy_seams();
    const auto self = package_dir / "node_modules" / "drumvale";
    std::error_code ec;
    if (platform::path_exists(self) || fs::is_symlink(fs::symlink_status(self, ec))) fs::remove_all(self, ec);
    ec.clear();
    fs::create_directories(self, ec);
    if (ec) return fail(fmt::format("Failed to create node_modules/drumvale: {}", ec.message()));

    if (platform::path_exists(package_dir / "package.json")) {
        if (auto copied = seams.copy_file(package_dir / "package.json", self / "package.json")) {
            return fail(fmt::format("Failed to copy package.json into node_modules/drumvale: {}", copied.message()));
        }
    }
    const auto sdk = package_dir / "dist" / "plugin-sdk";
    if (platform::path_exists(sdk)) {
        TRY(copy_dir_recursive(sdk, self / "dist" / "plugin-sdk", seams));
    }
    if (platform::path_exists(self / "dist" / "plugin-sdk" / "index.js")) TRY(write_alias(self / "plugin-sdk.js"));
    install_log(app, "info",
                "[Install] Created self-reference copy: node_modules/drumvale (package.json + dist/plugin-sdk + CJS alias)");
    return {};
}

}  // namespace kestrun::install
