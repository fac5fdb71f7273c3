#pragma once
// The gateway package's npm dependencies, installed by the private runtime's own npm:
// `npm ci` against the package's lock file, production packages only, install scripts
// off, under a time limit that kills npm with everything it started.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/outcome.h"
#include "install/network_probe.h"
#include "install/paths.h"
#include "shell/events.h"
#include "shell/runners.h"

namespace kestrun::install {

inline constexpr const char* kDepsMarkerName = ".deps_installed_at";

// Whether the marker of the last successful installation was written within the last
// 300 seconds. A marker dated more than a few seconds ahead of `now` is not recent, so a
// clock that jumped back cannot keep a broken tree from being repaired.
bool deps_marker_recent(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct NpmInstallOptions {
    double install_timeout_seconds = 300;
    double rebuild_timeout_seconds = 120;
    ProbeLimits probe = ProbeLimits::from_settings();
    // The packaged-resource folder (first place to recover a lost lock file from).
    std::function<Result<std::filesystem::path>(const App&)> resource_dir;
    // The running executable's folder (second place); unset: asked from the system.
    std::optional<std::filesystem::path> exe_dir;
    // Rebuilds the package's self-reference after npm has replaced node_modules.
    std::function<Status(const App&, const std::filesystem::path&)> self_reference;
    // Called as each npm run starts, before its time limit counts (tests).
    BeforeLimit before_limit;
    // A stop requested here ends the installation at its current wait (the install lock,
    // the probe, npm, whose whole tree is killed); the dependencies then count as missing.
    std::stop_token stop;

    static NpmInstallOptions from_settings();
};

Status install_drumvale_dependencies(const App& app, std::optional<bool> use_china_mirror,
                                     const NpmInstallOptions& options = NpmInstallOptions::from_settings());

}  // namespace kestrun::install
