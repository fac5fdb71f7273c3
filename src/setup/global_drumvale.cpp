/*
 * Installs the gateway globally by one of two roads and runs its onboarding. install_drumvale
 * picks the road: a source checkout is built and linked in three shell stages, otherwise a single
 * npm command does the work. Installation commands go through run_login_shell, whereas run_onboard
 * starts the program directly. Progress events are sent along the way, and the first failing step
 * ends the road with its error text, so the closing event is sent only on success.
 */
#include "setup/global_drumvale.h"

#include <fmt/format.h>

#include <cerrno>
#include <thread>

#include "config/state_dir.h"
#include "install/bundled_drumvale.h"
#include "install/install_text.h"
#include "install/paths.h"
#include "install/progress.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "setup/global_node.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::setup {

namespace fs = std::filesystem;

namespace {

// Where the login shell lives; never looked up on the search path.
constexpr const char* kBashCandidates[] = {"/usr/bin/bash", "/bin/bash"};

void progress(const App& app, std::string step, uint32_t value, std::string message) {
    install::emit_progress(app, install::kInstallProgressEvent, install::InstallProgress{std::move(step), value, std::move(message), std::nullopt});
}

void installing(const App& app, uint32_t value, std::string message) {
    progress(app, "installing", value, std::move(message));
}

// An unset PATH becomes an empty text, so callers need no separate case for it.
std::string search_path() { return platform::env("PATH").value_or(""); }

// The search path without relative folders, so the current folder is never searched.
std::string absolute_search_path() {
    // On Linux, "/usr/bin:bin:/opt/bin" becomes "/usr/bin:/opt/bin". The separator is added only
    // once something has been kept, so the result neither starts nor ends with one; an empty entry
    // there could again mean the current folder.
    std::string kept;
    for (const auto& dir : platform::search_path_folders(search_path())) {
        if (!fs::path(dir).is_absolute()) continue;
        if (!kept.empty()) kept += platform::search_path_separator();
        kept += dir;
    }
    return kept;
}

// A supplied function replaces the real sleep, which lets a caller run the developer road without
// its 600 ms of pauses (four of 100 and one of 200).
void pause(const GlobalRoadWaits& waits, int ms) {
    if (waits.pause) waits.pause(std::chrono::milliseconds(ms));
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Asks the login shell, whose profile files may set another PATH than the panel's own. A shell
// that cannot be run counts as "not found".
bool drumvale_on_path() {
    auto ran = run_login_shell("which drumvale");
    return ran && ran->status.success();
}

// One stage of the developer road: the line through the login shell.
Status dev_stage(const std::string& line, std::string_view what) {
    install::stderr_line(fmt::format("[DEBUG] Running: {}", line));
    auto ran = run_login_shell(line);
    // A shell that could not be run and a command that ran but exited with an error are told
    // apart; only the second has error output to quote.
    if (!ran) return fail(fmt::format("Failed to run {}: {}", what, ran.error()));
    install::stderr_line(fmt::format("[DEBUG] {} exit status: {}", what, ran->status.describe()));
    if (!ran->status.success()) return fail(fmt::format("{} failed: {}", what, platform::utf8_lossy(ran->err)));
    return {};
}

// The order matters: the build needs the installed dependencies, and the link should point at a
// built package. TRY leaves at the first failed stage, so a failed build is never linked.
Status install_from_checkout(const App& app, const fs::path& checkout, const GlobalRoadWaits& waits) {
    // Quoted once for all three lines, so that a checkout path with spaces stays one shell word.
    const auto dir = install::sh_quote(checkout.string());
    installing(app, 10, "Found local drumvale-core, preparing...");
    pause(waits, 100);
    installing(app, 20, "Installing dependencies (pnpm install)...");
    pause(waits, 100);
    // Each stage gets a fresh shell, so a change of folder does not carry over and every line
    // needs its own cd.
    TRY(dev_stage(fmt::format("cd {} && pnpm install", dir), "pnpm install"));
    installing(app, 40, "Building drumvale (pnpm build)...");
    pause(waits, 100);
    TRY(dev_stage(fmt::format("cd {} && pnpm build", dir), "pnpm build"));
    installing(app, 70, "Linking drumvale globally (npm link)...");
    pause(waits, 100);
    TRY(dev_stage(fmt::format("cd {} && npm link", dir), "npm link"));
    installing(app, 90, "drumvale installed successfully from local source!");
    pause(waits, 200);
    return {};
}

Status install_with_npm(const App& app) {
    installing(app, 10, "Installing drumvale via npm...");
    // The search uses the panel's own PATH, but the command runs in a login shell that may have
    // another. Putting the full path into the line makes the shell run the npm reported here.
    const auto npm = find_npm();
    if (!npm) return fail("npm not found. Please install Node.js first.");
    installing(app, 20, fmt::format("Found npm at: {}", install::path_text(*npm)));
    // An installed gateway is installed over: it keeps working if this run fails.
    const auto line =
        fmt::format("{} install -g {}", install::sh_quote(npm->string()), install::sh_quote(settings::get("GLOBAL_DRUMVALE_SPEC")));
    install::stderr_line(fmt::format("[DEBUG] Running: {}", line));
    auto ran = run_login_shell(line);
    if (!ran) return fail(fmt::format("Failed to run npm: {}", ran.error()));
    install::stderr_line(fmt::format("[DEBUG] npm exit status: {}", ran->status.describe()));
    if (!ran->status.success()) {
        // Quotes both streams, error output first, unlike dev_stage, which quotes error output
        // alone.
        return fail(fmt::format("Installation failed:\n{}\n{}", platform::utf8_lossy(ran->err),
                                platform::utf8_lossy(ran->out)));
    }
    installing(app, 50, "drumvale installed successfully!");
    return {};
}

}  // namespace

// The Result fails when no bash is found or the run itself fails. A line that ran and exited with
// an error still comes back as a value, so callers must check its status too.
Result<platform::Captured> run_login_shell(const std::string& line) {
    std::optional<fs::path> bash;
    for (const char* candidate : kBashCandidates) {
        if (platform::is_executable(candidate)) {
            bash = candidate;
            break;
        }
    }
    if (!bash) return fail(platform::os_error_text(ENOENT));
    auto command = hidden_command(bash->string());
    // The line is a single argument of its own and needs no quoting as a whole; whatever is put
    // inside it must already be quoted for the shell.
    command.args = {"-l", "-c", line};
    return run_captured(command);
}

// The fallback finds an npm whose folder is not on this process's PATH, as can be the case after
// install_nodejs has filled it. Without a home folder there is no fallback.
std::optional<fs::path> find_npm() {
    if (auto found = platform::find_program("npm", absolute_search_path())) return found;
    auto home = platform::home_dir();
    if (!home) return std::nullopt;
    auto fallback = global_node_folder(*home) / "bin" / "npm";
    if (platform::path_exists(fallback)) return fallback;
    return std::nullopt;
}

// Order is priority, because find_dev_checkout takes the first match: the setting comes before the
// guessed folders. Builds with NDEBUG have the setting alone, so without it the list is empty and
// npm is used.
std::vector<fs::path> dev_checkout_candidates() {
    std::vector<fs::path> out;
    const auto configured = settings::get("DEV_CHECKOUT_DIR");
    if (!configured.empty()) out.emplace_back(configured);
#ifndef NDEBUG
    std::error_code ec;
    // The error_code overload does not throw when the current folder cannot be read; that
    // candidate is then left out. From "/work/panel" the candidate is "/work/drumvale-core".
    const auto cwd = fs::current_path(ec);
    if (!ec && cwd.has_parent_path()) out.push_back(cwd.parent_path() / "drumvale-core");
    if (auto home = platform::home_dir()) out.push_back(*home / "Project" / "kestrun" / "drumvale-core");
#endif
    return out;
}

std::optional<fs::path> find_dev_checkout(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        auto text = platform::read_file(candidate / "package.json");
        if (!text) continue;
        // A plain text search, not a JSON parse, and both texts must occur. The quotes are part of
        // the first one, so "drumvale-core" alone does not match.
        if (text->find("\"drumvale\"") != std::string::npos && text->find("drumvale.mjs") != std::string::npos) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A found checkout settles the road: if a stage of it fails, the error is returned and npm is not
// tried instead.
Status install_drumvale(const App& app, const GlobalRoadWaits& waits) {
    if (auto checkout = find_dev_checkout(dev_checkout_candidates())) {
        // A link from a checkout replaces whatever is installed globally.
        if (drumvale_on_path()) {
            // Tries unlink, then uninstall; the closing "|| true" and the dropped result mean that
            // a failed removal does not stop the installation.
            installing(app, 5, "Removing existing installation...");
            (void)run_login_shell("npm unlink -g drumvale 2>/dev/null || npm uninstall -g drumvale 2>/dev/null || true");
        }
        return install_from_checkout(app, *checkout, waits);
    }
    return install_with_npm(app);
}

// Taking the family as a parameter makes either text available on any system; every family but
// Windows gets the apt text.
std::string get_node_install_instructions(platform::OsFamily family) {
    const std::string_view manager = family == platform::OsFamily::Windows
                                         ? "Or use winget:\nwinget install OpenJS.NodeJS.LTS"
                                         : "Or use apt:\nsudo apt-get install nodejs";
    return fmt::format("Download and install from: {}\n\n{}", settings::get("NODE_DOWNLOAD_PAGE_URL"), manager);
}

std::string get_node_install_instructions() { return get_node_install_instructions(platform::os_family()); }

Status run_onboard(const App& app, bool install_daemon) {
    // Sent before the program is looked up, so a missing drumvale still shows 60 but never 80.
    progress(app, "onboarding", 60, "Running drumvale onboard...");
    const auto drumvale = platform::find_program("drumvale", absolute_search_path());
    // No process has been started at this point, so the system's "no such file" text is produced
    // by hand to read like a failed start.
    if (!drumvale) return fail(fmt::format("Failed to run drumvale: {}", platform::os_error_text(ENOENT)));
    auto command = hidden_command(drumvale->string());
    command.arg("onboard");
    if (install_daemon) command.arg("--install-daemon");
    auto ran = run_captured(command);
    if (!ran) return fail(fmt::format("Failed to run drumvale: {}", ran.error()));
    if (!ran->status.success()) {
        return fail(fmt::format("Onboard failed:\n{}\n{}", platform::utf8_lossy(ran->err),
                                platform::utf8_lossy(ran->out)));
    }
    progress(app, "onboarding", 80, "Onboarding completed!");
    return {};
}

}  // namespace kestrun::setup
