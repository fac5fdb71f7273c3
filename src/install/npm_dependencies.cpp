/*
 * Installs the gateway package's dependencies in a fixed sequence: check the inputs, take the
 * install lock, choose the registry, secure the lock file and its digest, take back the old marks,
 * clear node_modules, run npm, rebuild the self-reference and native packages, then write the
 * marks. The state that outlasts a run is on disk: a time marker, which decides whether
 * node_modules may be kept, and a completion mark holding the lock file's digest, which
 * verify_drumvale_dependencies reads. Everything that can fail without touching the installed tree
 * comes before the marks go. A run that ends between taking them back and writing them leaves the
 * dependencies counted as missing.
 */
#include "install/npm_dependencies.h"

#include <cmath>
#include <fmt/format.h>

#include "base/text_format.h"
#include "install/install_lock.h"
#include "install/install_text.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "install/progress.h"
#include "install/resources.h"
#include "install/self_reference.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStep = "dependencies";

// Packages with native parts, rebuilt for the private runtime after an installation.
constexpr const char* kNativePackages[] = {"sharp"};

// The comparison is strict: a marker 299 seconds old is recent, one exactly 300 seconds old is
// not.
constexpr auto kMarkerMaxAge = std::chrono::seconds(300);
constexpr auto kMarkerFutureSkew = std::chrono::seconds(5);

// Absolute paths, so the fallback does not depend on PATH; the first one that is executable is
// used.
constexpr const char* kRmCandidates[] = {"/usr/bin/rm", "/bin/rm"};

// The defaults describe a step still running. The failure paths that call this pass value 0,
// completed true and the error text, which makes the event the last one of the step.
void deps_progress(const App& app, uint32_t value, const std::string& message, bool completed = false,
              const std::optional<std::string>& error = std::nullopt) {
    emit_install_step(app, std::string(kStep), value, message, completed, error);
}

// Whole seconds for the log, rounded down: 300.0 gives "300s" and 299.9 gives "299s".
std::string whole_seconds(double seconds) { return fmt::format("{}s", static_cast<long long>(std::floor(seconds))); }

// Copies `from` over `to`; false on any failure.
bool copy_lock_file(const fs::path& from, const fs::path& to) {
    // With an error code the copy reports failure through its answer instead of throwing, so the
    // caller can go on to the next source.
    std::error_code ec;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

// Brings back a lost package-lock.json from the packaged resources or the executable's
// folder; answers false when neither has one.
bool recover_lock_file(const App& app, const NpmInstallOptions& options, const fs::path& lock_file) {
    // An unset function, an error from it, a missing file and a failed copy all lead on to the
    // executable's folder; none of them ends the recovery.
    if (options.resource_dir) {
        if (auto resources = options.resource_dir(app)) {
            const auto source = *resources / "drumvale" / "package" / "package-lock.json";
            if (platform::path_exists(source) && copy_lock_file(source, lock_file)) {
                install_log(app, "info",
                    fmt::format("[Install] Recovered package-lock.json from resources ({})", path_text(source)));
                return true;
            }
        }
    }
    // A folder given in the options wins; the system is asked only when none is set. If it has no
    // answer either, this source is skipped.
    std::optional<fs::path> exe_dir = options.exe_dir;
    if (!exe_dir) {
        if (auto exe = platform::executable_path()) exe_dir = exe->parent_path();
    }
    if (exe_dir) {
        // Below the executable the path has one more element, "resources", than below the
        // packaged-resource folder.
        const auto source = *exe_dir / "resources" / "drumvale" / "package" / "package-lock.json";
        if (platform::path_exists(source) && copy_lock_file(source, lock_file)) {
            install_log(app, "info",
                fmt::format("[Install] Recovered package-lock.json from exe dir ({})", path_text(source)));
            return true;
        }
    }
    return false;
}

// Removes a node_modules left by an earlier run, unless that run succeeded moments ago
// (`recent`, read before this run took the marks back).
void pre_clean(const App& app, const fs::path& node_modules, bool recent) {
    if (!platform::path_exists(node_modules)) return;
    // Keeping the tree is harmless to the result when `npm ci` follows, since npm ci removes
    // node_modules itself before installing.
    if (recent) {
        install_log(app, "info",
            "[Install] Skipping node_modules pre-clean: npm ci ran recently (<5min), keeping existing packages");
        return;
    }
    install_log(app, "info", "[Install] Pre-cleaning existing node_modules to avoid EPERM/corruption issues...");
    std::error_code ec;
    // A failure may come after part of the tree is gone. That is no problem here, because rm is
    // then run on whatever is left.
    fs::remove_all(node_modules, ec);
    if (!ec) {
        install_log(app, "info", "[Install] node_modules removed successfully");
        return;
    }
    install_log(app, "warn",
        fmt::format("[Install] Recursive removal of node_modules failed ({}), retrying with rm -rf", ec.message()));
    std::optional<std::string> rm;
    for (const char* candidate : kRmCandidates) {
        if (platform::is_executable(candidate)) {
            rm = candidate;
            break;
        }
    }
    bool removed = false;
    if (rm) {
        auto command = hidden_command(*rm);
        // The "--" ends rm's options, so the path is taken as a path even if it begins with a
        // dash.
        command.arg("-rf").arg("--").arg(node_modules.string());
        auto done = run_captured(command);
        // Both conditions count: rm must have been run, and it must have exited with success.
        removed = done && done->status.success();
    }
    if (removed) {
        install_log(app, "info", "[Install] node_modules removed via rm -rf");
    } else {
        // Only a warning: the installation goes on, and npm's own exit status decides whether the
        // leftovers mattered.
        install_log(app, "warn", "[Install] rm -rf also failed, npm may encounter EPERM errors");
    }
}

// The text is for people; deps_marker_recent goes by the file's modification time. A failed write
// is ignored because it costs only the shortcut of keeping node_modules next time, while the
// completion mark alone is enough for the dependencies to count as installed.
void write_marker(const fs::path& marker) {
    const auto text = rfc3339_utc(std::chrono::system_clock::now());
    // A fresh file in the marker's place, so its time is now, whatever was there.
    (void)platform::write_file_atomically(marker, text, platform::kReadableFile);
}

// The names as a quoted list for the log; with the one package above it gives ["sharp"].
std::string native_package_list() {
    std::string out = "[";
    for (size_t i = 0; i < std::size(kNativePackages); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("\"{}\"", kNativePackages[i]);
    }
    return out + "]";
}

// The package and the runtime npm needs, both logged; a missing one ends the installation.
Status check_install_inputs(const App& app, const fs::path& package_dir, const fs::path& node) {
    install_log(app, "info", "[Install] install_drumvale_dependencies starting");
    install_log(app, "info",
        fmt::format("[Install] drumvale_path={} exists={}", path_text(package_dir), platform::path_exists(package_dir)));
    install_log(app, "info",
        fmt::format("[Install] node_path={} exists={}", path_text(node), platform::path_exists(node)));

    // Both checks run before the install lock is taken and before anything is changed, so a
    // missing input leaves the installed dependencies and their marks as they were.
    if (!platform::path_exists(package_dir / "package.json")) {
        install_log(app, "error",
            fmt::format("[Install] package.json NOT found at {}", path_text(package_dir / "package.json")));
        return fail("Drumvale package.json not found. Please reinstall the application.");
    }
    if (!platform::path_exists(node)) {
        install_log(app, "error", fmt::format("[Install] node binary NOT found at {}", path_text(node)));
        return fail("Bundled Node.js not found. Please reinstall the application.");
    }
    return {};
}

// The private runtime's npm, run in the package folder.
struct PrivateNpm {
    fs::path node;
    fs::path npm_cli;
    fs::path package_dir;
    std::string search_path;  // PATH of npm and everything it starts

    // Builds node, npm-cli.js, then the arguments, for example `node npm-cli.js rebuild sharp`.
    // Starting the script through the given node leaves no choice of runtime to PATH. The working
    // folder matters as much: npm acts on the package.json it finds there.
    Command command(const std::vector<std::string>& args) const {
        auto command = hidden_command(node.string());
        command.arg(npm_cli.string());
        for (const auto& a : args) command.arg(a);
        command.cwd = package_dir;
        command.set_env("PATH", search_path);
        return command;
    }
};

// Logs which npm and node will run and gives npm its search path.
PrivateNpm private_npm(const App& app, const fs::path& node, const fs::path& package_dir) {
    // The folder of the node executable is what goes on the search path, so scripts that npm
    // starts and that call plain `node` get the private runtime too.
    const auto node_dir = node.parent_path();
    stderr_line(fmt::format("[Install] Using npm: {} (exists={})", path_text(node_dir / "npm"),
                            platform::path_exists(node_dir / "npm")));
    stderr_line(fmt::format("[Install] Using node: {} (exists={})", path_text(node), platform::path_exists(node)));

    // The private runtime first; with no PATH of our own, no empty entry (the current
    // folder) joins the search path.
    const auto current_path = platform::env("PATH");
    auto search_path = platform::search_path_with(node_dir.string(), current_path);
    install_log(app, "info", fmt::format("[Install] PATH prepended with bundled node dir: {}", path_text(node_dir)));
    // The values are matched to the members by position: node, npm_cli, package_dir, search_path.
    // The first three are all paths, so a swapped pair would still compile.
    return {node, bundled_npm_cli(), package_dir, std::move(search_path)};
}

// npm ci needs the lock file: a lost one is brought back or the installation ends.
Status ensure_lock_file(const App& app, const NpmInstallOptions& options, const fs::path& lock_file) {
    // A lock file that exists is used as it is; recovery never overwrites one, and its content is
    // not examined here.
    if (platform::path_exists(lock_file)) return {};
    install_log(app, "warn", "[Install] package-lock.json MISSING \u2014 attempting recovery from app resources...");
    if (!recover_lock_file(app, options, lock_file)) {
        install_log(app, "error", "[Install] Could not recover package-lock.json \u2014 cannot install without git");
        return fail(
            "package-lock.json not found and could not be recovered from app resources. Please reinstall the "
            "application.");
    }
    return {};
}

// Runs `npm ci` (or `npm install`) under its time limit; a failure is also the step's
// final progress event.
Result<Captured> run_npm_install(const App& app, const PrivateNpm& npm, const std::string& word, bool china,
                                 double timeout_seconds, const BeforeLimit& before_limit, const std::stop_token& stop) {
    install_log(app, "info",
        fmt::format("[Install] Running node npm-cli.js {} (npm_cli exists={})", word,
                    platform::path_exists(npm.npm_cli)));
    // With --ignore-scripts no package runs its install script in this step, which is why
    // rebuild_native_packages follows. --omit=dev leaves out development packages, and
    // --legacy-peer-deps keeps peer dependency conflicts from stopping the installation.
    std::vector<std::string> args = {word, "--omit=dev", "--ignore-scripts", "--legacy-peer-deps"};
    if (china) args.push_back("--registry=" + china_npm_registry());
    auto ran = run_with_timeout(npm.command(args), timeout_seconds, app, "[Install]", before_limit, stop);
    // This branch is for a run that gave no result to look at. An npm that ran to its end but
    // exited with an error is handled by the next check.
    if (!ran) {
        const auto error = fmt::format("Failed to run npm install: {}", ran.error().text);
        install_log(app, "error", fmt::format("[Install] Failed to run npm install: {}", ran.error().text));
        deps_progress(app, 0, "Failed to run npm install", true, error);
        return fail(error);
    }
    if (!ran->status.success()) {
        // npm's error output may hold bytes that are not valid UTF-8, so it is converted before it
        // goes into the log and the event. The log gets the first 300 characters; the event and
        // the answer carry all of it.
        const auto text = platform::utf8_lossy(ran->err);
        install_log(app, "error",
            fmt::format("[Install] npm install FAILED (exit={}): {}", ran->status.describe(), first_chars(text, 300)));
        const auto error = fmt::format("npm install failed: {}", text);
        deps_progress(app, 0, "Failed to install dependencies", true, error);
        return fail(error);
    }
    return std::move(*ran);
}

// npm ci replaces node_modules whole, the package's self-reference with it.
Status rebuild_self_reference(const App& app, const NpmInstallOptions& options, const fs::path& package_dir) {
    // Without a function in the options the step is skipped and counts as done.
    if (!options.self_reference) return {};
    // A failure ends the installation before either mark is written, so the next check reports the
    // dependencies as missing although npm itself succeeded.
    if (auto rebuilt = options.self_reference(app, package_dir); !rebuilt) {
        const auto error = fmt::format("Failed to rebuild the package self-reference: {}", rebuilt.error());
        install_log(app, "error", fmt::format("[Install] {}", error));
        deps_progress(app, 0, "Failed to install dependencies", true, error);
        return fail(error);
    }
    return {};
}

// Rebuilds the packages with native parts for the private runtime; problems are only logged.
void rebuild_native_packages(const App& app, const PrivateNpm& npm, double timeout_seconds,
                             const BeforeLimit& before_limit, const std::stop_token& stop) {
    // `npm rebuild` runs the install scripts of the packages named, and those were held back by
    // --ignore-scripts. It has a time limit of its own, separate from that of the installation.
    install_log(app, "info", fmt::format("[Install] Rebuilding native packages: {}", native_package_list()));
    const auto started = Clock::now();
    std::vector<std::string> args = {"rebuild"};
    // Only the listed packages are named, giving `npm rebuild sharp`; without names npm would
    // rebuild every package in the tree.
    for (const char* name : kNativePackages) args.emplace_back(name);
    auto rebuilt = run_with_timeout(npm.command(args), timeout_seconds, app, "[Rebuild]", before_limit, stop);
    if (!rebuilt) {
        install_log(app, "warn", fmt::format("[Install] npm rebuild failed (non-fatal): {}", rebuilt.error().text));
        return;
    }
    install_log(app, "info",
        fmt::format("[Install] npm rebuild completed in {} (exit={})", elapsed_since(started),
                    rebuilt->status.describe()));
    if (!rebuilt->status.success()) {
        install_log(app, "warn",
            fmt::format("[Install] npm rebuild warnings: {}", first_chars(platform::utf8_lossy(rebuilt->err), 300)));
    }
}

// Takes back the marks of the last finished installation before node_modules is touched:
// until this installation finishes, the dependencies count as missing.
Status clear_install_marks(const App& app, const fs::path& package_dir) {
    std::error_code ec;
    // Both files have to go: with the completion mark missing, verify_drumvale_dependencies
    // accepts the time marker alone as proof of a finished installation. Removing a file that is
    // not there is no error, so a first installation passes.
    for (const char* name : {kDepsCompleteMarkName, kDepsMarkerName}) {
        fs::remove(package_dir / name, ec);
        // Stops at the first failure, since a successful removal of the next file would reset the
        // error code and hide it.
        if (ec) break;
    }
    if (!ec) return {};
    const auto error = fmt::format("Failed to clear the dependency mark: {}", ec.message());
    install_log(app, "error", fmt::format("[Install] {}", error));
    deps_progress(app, 0, "Failed to install dependencies", true, error);
    return fail(error);
}

// The mark that this installation finished, written in one step, last.
Status write_completion_mark(const App& app, const fs::path& package_dir, const std::string& lock_digest) {
    // The mark's content is the digest of the lock file, not a mere flag, so replacing
    // package-lock.json later makes the mark stop matching and the dependencies count as missing.
    auto written = platform::write_file_atomically(package_dir / kDepsCompleteMarkName, lock_digest,
                                                   platform::kReadableFile);
    if (written) return {};
    const auto error = fmt::format("Failed to record the dependency installation: {}", written.error().message());
    install_log(app, "error", fmt::format("[Install] {}", error));
    return fail(error);
}

}  // namespace

bool deps_marker_recent(std::chrono::system_clock::time_point now) {
    const auto marker = platform::file_info(bundled_drumvale_dir() / kDepsMarkerName);
    if (!marker) return false;
    const auto mtime = marker->modified;
    // A marker 3 seconds ahead of `now` passes here; its age is then -3 seconds, which is below
    // the limit, so it is recent. One 6 seconds ahead is refused.
    if (mtime > now + kMarkerFutureSkew) return false;
    return now - mtime < kMarkerMaxAge;
}

// Fills in the two functions that a plain NpmInstallOptions leaves unset; without them the
// resource folder is not searched and the self-reference is not rebuilt. The executable's folder,
// the stop token and before_limit stay unset for the caller.
NpmInstallOptions NpmInstallOptions::from_settings() {
    NpmInstallOptions options;
    options.install_timeout_seconds = static_cast<double>(settings::number("NPM_INSTALL_TIMEOUT_SECS"));
    options.rebuild_timeout_seconds = static_cast<double>(settings::number("NPM_REBUILD_TIMEOUT_SECS"));
    options.resource_dir = bundled_resource_dir;
    options.self_reference = build_self_reference;
    return options;
}

// The lock object lives until the function returns, so the marks, node_modules and both npm runs
// fall within its scope.
Status install_drumvale_dependencies(const App& app, std::optional<bool> use_china_mirror,
                                     const NpmInstallOptions& options) {
    const auto started = Clock::now();
    const auto package_dir = bundled_drumvale_dir();
    const auto node = bundled_node_exe();
    // Read before waiting for the lock, to tell two cases apart. Missing now and complete once the
    // lock is held means another installation did the work. Complete already now means the caller
    // wants a reinstallation, which is carried out.
    const bool complete_before = drumvale_dependencies_installed();
    TRY(check_install_inputs(app, package_dir, node));

    // Two installations at once would fight over the same node_modules. One that waited
    // for another to finish finds its work done.
    const auto lock = TRY(InstallLock::acquire(app_data_dir(), options.stop));
    if (!complete_before && drumvale_dependencies_installed()) {
        install_log(app, "info", "[Install] Dependencies were installed while waiting for the install lock, skipping");
        return {};
    }

    deps_progress(app, 10, "Installing Drumvale dependencies...");
    const bool china = prefer_china_sources(use_china_mirror, options.probe,
                                            [&] { deps_progress(app, 15, "Detecting network location..."); },
                                            options.stop);
    // The probe answers only yes or no, so a stop during it has to be asked for separately. Ending
    // here leaves the previous installation and its marks untouched.
    if (options.stop.stop_requested()) return fail(std::string(kRunCancelled));
    deps_progress(app, 20, china ? "Downloading dependencies (using China mirror)..." : "Downloading dependencies...");
    install_log(app, "info", fmt::format("[Install] npm install: dir={}, mirror={}", path_text(package_dir), china));
    const auto npm = private_npm(app, node, package_dir);

    const auto lock_file = package_dir / "package-lock.json";
    TRY(ensure_lock_file(app, options, lock_file));
    const bool has_lock = platform::path_exists(lock_file);
    // `npm ci` installs exactly what the lock file lists and fails if it disagrees with
    // package.json.
    const std::string word = has_lock ? "ci" : "install";
    install_log(app, "info", fmt::format("[Install] package-lock.json exists={}, using `npm {}`", has_lock, word));
    // Taken before npm runs, so the completion mark names the lock file the installation started
    // from. An unreadable lock file also ends the run here, while the old marks are still in
    // place.
    const auto lock_digest = lock_file_digest();
    if (!lock_digest) return fail(fmt::format("Failed to read package-lock.json: {}", lock_digest.error()));

    // Has to come before the next call, which deletes the very file this reads. Afterwards the
    // answer would be false every time, and packages installed two minutes ago would be removed.
    const bool recent = deps_marker_recent();
    TRY(clear_install_marks(app, package_dir));
    pre_clean(app, package_dir / "node_modules", recent);

    install_log(app, "info",
        fmt::format("[Install] >>> Starting npm {} --ignore-scripts (timeout={}, network_detect took {})", word,
                    whole_seconds(options.install_timeout_seconds), elapsed_since(started)));
    // A second start time, so that the log can give npm's own duration apart from the total, which
    // also includes the wait for the lock and the probe.
    const auto npm_started = Clock::now();
    const auto ran = TRY(run_npm_install(app, npm, word, china, options.install_timeout_seconds, options.before_limit,
                                         options.stop));
    TRY(rebuild_self_reference(app, options, package_dir));
    deps_progress(app, 100, "Dependencies installed successfully", true);
    install_log(app, "info",
        fmt::format("[Install] npm install completed OK in {} (exit={})", elapsed_since(npm_started),
                    ran.status.describe()));

    rebuild_native_packages(app, npm, options.rebuild_timeout_seconds, options.before_limit, options.stop);

    install_log(app, "info",
        fmt::format("[Install] Total install_drumvale_dependencies took {}", elapsed_since(started)));
    // npm and the self-reference are finished by now, so the time marker alone, should the run be
    // killed between these two writes, still describes a finished installation.
    write_marker(package_dir / kDepsMarkerName);
    return write_completion_mark(app, package_dir, *lock_digest);
}

}  // namespace kestrun::install
