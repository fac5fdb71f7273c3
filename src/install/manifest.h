#pragma once
// manifest.json of the packaged resources: what the bundle is and when it was made. A
// byte copy lies in the installed package (drumvale/manifest.json) and records which
// bundle is installed; the gateway start compares the two `created_at` values.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::install {

struct DrumvaleContent {
    std::string package;
    std::string entry;
};

struct DockerContent {
    std::string image;
    std::string compose;
};

struct BundledContents {
    std::map<std::string, std::string> node;  // free keys; empty when absent
    DrumvaleContent drumvale;
    DockerContent docker;
};

struct BundledManifest {
    std::string version;
    std::string created_at;
    std::string node_version;
    std::optional<std::string> node_download;
    BundledContents contents;
};

// The strict reader. Unknown keys are ignored; errors read "missing field `x`",
// "duplicate field `x`", "invalid type: …, expected …", "trailing characters" or a syntax
// message, each followed by " at line L column C" where reading stopped.
Result<BundledManifest> parse_bundled_manifest(std::string_view text);

// The writer's form: version, created_at, node_version, node_download (null when none),
// contents {node, drumvale {package, entry}, docker {image, compose}}.
ordered_json manifest_to_json(const BundledManifest& manifest);

// The packaged manifest in the writer's form, or null when there is none.
// Errors: the resource folder's, "Failed to read manifest: {}", "Failed to parse manifest: {}".
Result<ordered_json> get_bundled_manifest(const App& app);

// Whether the packaged resources hold manifest.json (the package files are only logged).
Result<bool> check_bundled_resources(const App& app);

// --- Update detection at the gateway start -------------------------------------------

// The top-level `created_at` of a manifest's text when it is a JSON object whose member is
// a string; none otherwise (text that is not JSON included). Never fails.
std::optional<std::string> manifest_created_at(std::string_view text);

struct ReinstallDecision {
    bool reinstall = false;
    std::string reason;                 // "Bundled files not ready," or "Reinstall/upgrade detected,"
    std::vector<std::string> warnings;  // lines to log at "warn", in order
};

// Whether the gateway start installs from the packaged resources again. `files_ready` and
// `files_ready_again` are two successive answers of bundled_files_ready; the texts are the
// packaged and the installed manifest (none when missing or unreadable).
ReinstallDecision decide_reinstall(bool files_ready, const std::optional<std::string>& bundled_text,
                                   const std::optional<std::string>& installed_text, bool files_ready_again);

// The texts decide_reinstall compares: the packaged manifest (when the resource folder is
// found and holds one) and the installed copy; none when missing or not UTF-8.
std::optional<std::string> read_packaged_manifest_text(const App& app);
std::optional<std::string> read_installed_manifest_text();

}  // namespace kestrun::install
