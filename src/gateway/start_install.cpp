/*
 * Prepares what the gateway needs on disk before it is launched: first the bundled Node.js and
 * Drumvale files, then the npm dependencies. start_native calls auto_install and then
 * install_dependencies, and the second looks at the files afresh, so the two share no state but
 * the disk. An error comes back when an install that was begun fails or is stopped; when there is
 * nothing to install from, or the files are not ready, the step logs it and answers success, and
 * the start goes on. Both hand the start's stop token down to the installers, so a stop can end a
 * long download, copy or npm run.
 */
#include "gateway/start_install.h"

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/text_format.h"
#include "gateway/start_log.h"
#include "install/bundled_drumvale.h"
#include "install/manifest.h"
#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "install/paths.h"
#include "install/resources.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/runners.h"

namespace kestrun::gateway {

using namespace start_log;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

Result<uintmax_t> copy_packaged_lock_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    const auto size = fs::file_size(to, ec);
    // The copy has succeeded by now, so a size that can't be read is given as 0 for the log line.
    // Returning an error here would send sync_lock_file on to its fallback, or to its closing
    // error, although the file is in place.
    return ec ? 0 : size;
}

// Tries the app's resource folder, then the one beside the executable, and returns at the first
// copy that succeeds. A lock file already present is kept whatever it contains. Failures are only
// logged, so the caller can't tell whether the file is there afterwards.
void sync_lock_file(const App& app) {
    const fs::path installed = install::bundled_drumvale_dir() / "package-lock.json";
    const bool present = platform::path_exists(installed);
    info(app, fmt::format("[AutoInstall] Checking package-lock.json at: {} exists={}", install::path_text(installed),
                          yes_no(present)));
    if (present) {
        info(app, "[AutoInstall] package-lock.json already present in install dir");
        return;
    }
    warn(app, "[AutoInstall] package-lock.json MISSING in install dir, attempting sync from resources...");
    if (auto resources = install::bundled_resource_dir(app); !resources) {
        error(app, fmt::format("[AutoInstall] resolve_resource_dir failed: {}", resources.error()));
    } else {
        info(app, fmt::format("[AutoInstall] resource_dir resolved to: {}", install::path_text(*resources)));
        const fs::path packaged = *resources / "drumvale" / "package" / "package-lock.json";
        const bool exists = platform::path_exists(packaged);
        info(app, fmt::format("[AutoInstall] Looking for lock file at: {} exists={}", install::path_text(packaged),
                              yes_no(exists)));
        if (exists) {
            auto copied = copy_packaged_lock_file(packaged, installed);
            if (copied) {
                info(app, fmt::format("[AutoInstall] package-lock.json synced successfully ({} bytes)", *copied));
                return;
            }
            error(app, fmt::format("[AutoInstall] Failed to copy package-lock.json: {}", copied.error()));
        }
    }
    // Reached when the resource folder could not be resolved, when it holds no lock file, or when
    // copying from it failed.
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        const fs::path fallback = exe->parent_path() / "resources" / "drumvale" / "package" / "package-lock.json";
        info(app, fmt::format("[AutoInstall] Fallback: checking {}", install::path_text(fallback)));
        if (platform::path_exists(fallback)) {
            auto copied = copy_packaged_lock_file(fallback, installed);
            if (copied) {
                info(app, fmt::format("[AutoInstall] package-lock.json synced via fallback ({} bytes)", *copied));
                return;
            }
            error(app, fmt::format("[AutoInstall] Fallback copy failed: {}", copied.error()));
        }
    }
    error(app, "[AutoInstall] Could not sync package-lock.json — continuing but npm may fail without git");
}

}  // namespace

Status auto_install(const App& app, std::stop_token stop) {
    const auto step = Clock::now();
    const bool files_ready = install::bundled_files_ready();
    std::optional<std::string> packaged;
    std::optional<std::string> installed;
    // The manifests are compared only for files that are in place; otherwise both stay empty and
    // decide_reinstall gets no texts.
    if (files_ready) {
        packaged = install::read_packaged_manifest_text(app);
        installed = install::read_installed_manifest_text();
    }
    // The files are looked at a second time, after the manifests were read, so the decision gets
    // the earlier answer and the current one.
    const auto decision = install::decide_reinstall(files_ready, packaged, installed, install::bundled_files_ready());
    for (const auto& line : decision.warnings) warn(app, line);
    if (!decision.reinstall) {
        info(app, "[AutoInstall] Bundled files already ready, skipping full install");
        // Only this path checks the lock file by itself. It has to happen in this step, because
        // npm runs in the next one.
        sync_lock_file(app);
        return {};
    }
    warn(app, fmt::format("[AutoInstall] {} checking for resources...", decision.reason));
    auto available = install::check_bundled_resources(app);
    if (!available) {
        error(app, "[AutoInstall] check_bundled_resources() call failed");
        // Success with nothing installed: start_native goes on to step 4, where
        // install_dependencies finds out for itself whether the files are usable.
        return {};
    }
    info(app, fmt::format("[AutoInstall] check_bundled_resources returned: {}", yes_no(*available)));
    if (!*available) {
        warn(app, "[AutoInstall] No bundled resources available in app resources directory");
        return {};
    }
    info(app, "[AutoInstall] >>> Installing bundled Node.js (download + extract)...");
    // Restarted for each of the two installs, while `step` keeps running for the total logged at
    // the end.
    auto started = Clock::now();
    install::NodeInstallOptions node_options;
    node_options.stop = stop;
    if (auto node = install::install_bundled_node(app, std::nullopt, node_options); !node) {
        error(app, fmt::format("[AutoInstall] FAILED install_bundled_node after {}: {}", elapsed_since(started),
                               node.error()));
        // A stop during the Node.js install can end here too. start_native looks at its ticket
        // before it looks at this error, so its caller then gets kStartCancelled and not this
        // text.
        return fail(fmt::format("Failed to install bundled Node.js: {}. Please try reinstalling the application.", node.error()));
    }
    info(app, fmt::format("[AutoInstall] Node.js installed OK in {}", elapsed_since(started)));
    // A stop that came just as Node.js finished would otherwise still begin the file copy.
    if (stop.stop_requested()) return fail(std::string(kRunCancelled));
    info(app, "[AutoInstall] >>> Installing bundled Drumvale (file copy)...");
    started = Clock::now();
    auto seams = install::default_copy_seams();
    seams.stop = stop;
    if (auto package = install::install_bundled_drumvale(app, seams); !package) {
        if (stop.stop_requested()) return fail(std::string(kRunCancelled));  // no failure: a stop
        error(app, fmt::format("[AutoInstall] FAILED install_bundled_drumvale after {}: {}",
                               elapsed_since(started), package.error()));
        return fail(fmt::format("Failed to install bundled Drumvale: {}. Please try reinstalling the application.", package.error()));
    }
    info(app, fmt::format("[AutoInstall] Drumvale installed OK in {}", elapsed_since(started)));
    info(app, fmt::format("[AutoInstall] All resources installed in {}", elapsed_since(step)));
    return {};
}

Status install_dependencies(const App& app, std::stop_token stop) {
    const bool files = install::bundled_files_ready();
    const auto check = install::verify_drumvale_dependencies();
    info(app, fmt::format("[Deps] files_ready={}, deps_installed={}", yes_no(files), yes_no(check.has_value())));
    if (!check) warn(app, fmt::format("[Deps] deps check failed: {}", check.error()));
    // Comes before the dependency result is used: without ready files npm is not run, whatever the
    // check said.
    if (!files) {
        warn(app, "[Deps] Files not ready, cannot install dependencies");
        return {};
    }
    if (check) {
        info(app, "[Deps] Dependencies already installed, skipping");
        return {};
    }
    // The check failed although npm ran a short while ago, so another run would probably end the
    // same way and hold up every start. By the window in the log line, a start two minutes after a
    // run skips npm and goes on to the launch, and one six minutes after tries again.
    if (install::deps_marker_recent()) {
        warn(app, fmt::format("[Deps] deps check failed but npm ci ran <5min ago — skipping reinstall to avoid loop (reason: {})",
                              check.error()));
        return {};
    }
    info(app, "[Deps] >>> Dependencies not found, starting npm install (timeout=5min)...");
    const auto started = Clock::now();
    auto npm_options = install::NpmInstallOptions::from_settings();
    npm_options.stop = stop;
    if (auto installed = install::install_drumvale_dependencies(app, std::nullopt, npm_options); !installed) {
        error(app,
              fmt::format("[Deps] FAILED npm install after {}: {}", elapsed_since(started), installed.error()));
        return fail(fmt::format("Failed to install Drumvale dependencies: {}. Please check your network connection.",
                                installed.error()));
    }
    // The installer has written the install marker.
    info(app, fmt::format("[Deps] Dependencies installed successfully in {}", elapsed_since(started)));
    // The result decides only what is logged. If the check still fails, a start soon afterwards
    // meets the recent marker above and does not run npm again.
    if (auto again = install::verify_drumvale_dependencies(); again) {
        info(app, "[Deps] Post-install verification passed ✓");
    } else {
        error(app, fmt::format("[Deps] POST-INSTALL CHECK FAILED: {} — will attempt to start gateway anyway", again.error()));
    }
    return {};
}

}  // namespace kestrun::gateway
