/*
 * Reads the packaged and the installed manifest in two ways. For display, get_bundled_manifest
 * runs the strict reader and reports what is wrong. For update detection, the two
 * read_..._manifest_text functions supply raw texts and decide_reinstall compares only their
 * `created_at`, so a manifest the strict reader would refuse can still be compared. There, a
 * failed read counts as no manifest instead of an error.
 */
#include "install/manifest.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "install/paths.h"
#include "install/resources.h"
#include "platform/files.h"
#include "shell/logs.h"

namespace kestrun::install {

namespace {

constexpr const char* kNotReady = "Bundled files not ready,";
constexpr const char* kUpgrade = "Reinstall/upgrade detected,";

// A manifest's text: none when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    auto bytes = platform::read_file(path);
    // The cause of a failure is dropped. In decide_reinstall a missing installed text leads to a
    // reinstall, while a missing packaged text skips the comparison.
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::string shown(const std::optional<std::string>& value) {
    return value ? *value : std::string("none");
}

}  // namespace

Result<ordered_json> get_bundled_manifest(const App& app) {
    const auto path = TRY(bundled_resource_dir(app)) / "manifest.json";
    // No manifest is an answer, not an error: the caller gets JSON null and must tell it apart
    // from an object.
    if (!platform::path_exists(path)) return ordered_json(nullptr);
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(fmt::format("Failed to read manifest: {}", bytes.error()));
    if (!is_valid_utf8(*bytes)) return fail("Failed to read manifest: stream did not contain valid UTF-8");
    auto manifest = parse_bundled_manifest(*bytes);
    if (!manifest) return fail(fmt::format("Failed to parse manifest: {}", manifest.error()));
    return manifest_to_json(*manifest);
}

Result<bool> check_bundled_resources(const App& app) {
    const auto dir = TRY(bundled_resource_dir(app));
    install_log(app, "info", "[Install] check_bundled_resources: resource_path=" + path_text(dir));
    const bool manifest = platform::path_exists(dir / "manifest.json");
    const bool entry = platform::path_exists(dir / "drumvale" / "package" / "dist" / "index.js");
    const bool package = platform::path_exists(dir / "drumvale" / "package" / "package.json");
    install_log(app, "info",
                fmt::format("[Install] manifest.json={}, drumvale/index.js={}, drumvale/package.json={}", manifest,
                            entry, package));
    return platform::path_exists(dir / "manifest.json");
}

std::optional<std::string> manifest_created_at(std::string_view text) {
    auto value = parse_json_strict<json>(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("created_at");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The checks run in order and the first that hits decides the reason. Files not ready win over a
// changed manifest and add no warning; the second readiness answer counts only when the manifests
// gave no cause.
ReinstallDecision decide_reinstall(bool files_ready, const std::optional<std::string>& bundled_text,
                                   const std::optional<std::string>& installed_text, bool files_ready_again) {
    ReinstallDecision decision;
    if (!files_ready) {
        decision.reinstall = true;
        decision.reason = kNotReady;
        return decision;
    }
    if (bundled_text) {
        if (!installed_text) {
            decision.warnings.push_back("[AutoInstall] No installed manifest.json, re-installing...");
            decision.reinstall = true;
            decision.reason = kUpgrade;
            return decision;
        }
        const auto bundled = manifest_created_at(*bundled_text);
        const auto installed = manifest_created_at(*installed_text);
        // Compared as text for equality, not as times, so an older bundle also causes a reinstall.
        // If neither manifest has a usable `created_at`, both are none, which is equal, and
        // nothing is reinstalled on that account.
        if (bundled != installed) {
            decision.warnings.push_back(
                fmt::format("[AutoInstall] Bundled resources updated (bundled={} vs installed={}), re-installing...",
                            shown(bundled), shown(installed)));
            decision.reinstall = true;
            decision.reason = kUpgrade;
            return decision;
        }
    }
    if (!files_ready_again) {
        decision.reinstall = true;
        decision.reason = kNotReady;
    }
    return decision;
}

// An error in finding the resource folder also becomes none, so it cannot stop the update check.
std::optional<std::string> read_packaged_manifest_text(const App& app) {
    auto dir = bundled_resource_dir(app);
    if (!dir) return std::nullopt;
    return read_text(*dir / "manifest.json");
}

std::optional<std::string> read_installed_manifest_text() { return read_text(bundled_drumvale_dir() / "manifest.json"); }

}  // namespace kestrun::install
