/*
 * Installs, runs, indexes and removes qmd through child processes. install_qmd makes sure of Bun,
 * has it install the package globally, then lets build_qmd build what is needed and write the
 * launcher that find_qmd looks for first. run_qmd prefers to skip that launcher and start Bun on
 * the entry script directly. Nothing is kept in memory between calls: the state is worked out
 * again from the settings and the files, so QMD_PACKAGE must name the same package when
 * installing, running and removing.
 */
#include "workspace/search_tool/qmd.h"

#include <fmt/format.h>

#include <iostream>

#include "install/progress.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/settings.h"
#include "workspace/search_tool/bun_runtime.h"

namespace kestrun::workspace {

namespace {

constexpr std::string_view kStep = "qmd";
// Shared by qmd_launcher_text, which writes it, and is_panel_launcher, which recognises it. After
// a change here, launchers already on disk no longer match and uninstall_qmd leaves them in place.
constexpr std::string_view kLauncherHead = "#!/bin/sh\nexec ";

void log(std::string_view line) { std::cerr << line << '\n'; }

// A POSIX sh word that stands for `text` exactly.
std::string sh_single_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote is
        // added and the word is opened again: it's becomes 'it'\''s'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

Command bun_command(const fs::path& bun, std::vector<std::string> args, std::optional<fs::path> cwd = {}) {
    auto command = hidden_command(bun.string());
    command.args = std::move(args);
    command.cwd = std::move(cwd);
    return command;
}

// qmd's build step when the installed package has no built entry script yet.
void build_qmd(const fs::path& bun) {
    // The children's results are dropped in this function; the files found on disk decide each
    // next step, and install_qmd checks the outcome afterwards with find_qmd.
    const auto global = bun_global_dir();
    if (platform::path_exists(global))
        (void)run_captured(bun_command(bun, {"pm", "trust", qmd_package(), "node-llama-cpp"}, global));
    const auto package = global / "node_modules" / qmd_package();
    // A package that already ships its entry script skips the build; a package folder that is
    // missing has nothing to build.
    if (platform::path_exists(package) && !platform::path_exists(qmd_entry_script())) {
        log("[QMD] Running tsc build...");
        (void)run_captured(bun_command(bun, {"add", "-d", std::string(kQmdTypesNode)}, package));
        (void)run_captured(bun_command(bun, {"tsc", "-p", "tsconfig.build.json"}, package));
    }
    // Looked up again because the build may just have made it. Without an entry script no launcher
    // is written, so none is created that points at a missing file.
    if (platform::path_exists(qmd_entry_script())) {
        const auto launcher = qmd_launcher_path();
        std::error_code ec;
        fs::create_directories(launcher.parent_path(), ec);
        if (platform::write_file_atomically(launcher, qmd_launcher_text(bun, qmd_entry_script()), platform::kExecutableFile)) {
            log("[QMD] Created Windows wrapper at " + launcher.string());
        }
    }
}

}  // namespace

std::string qmd_package() { return settings::get("QMD_PACKAGE"); }

std::string qmd_package_source() {
    auto source = settings::get("QMD_PACKAGE_SOURCE");
    return source.empty() ? fmt::format("{}@{}", qmd_package(), kQmdVersion) : source;
}

fs::path qmd_launcher_path() { return bun_bin_dir() / "qmd"; }

// The tail "/dist/cli/qmd.js" is also spelled out in is_panel_launcher; the two must change
// together, or the panel stops recognising its own launchers.
fs::path qmd_entry_script() { return bun_global_dir() / "node_modules" / qmd_package() / "dist" / "cli" / "qmd.js"; }

Result<fs::path> qmd_agents_dir() {
    auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    return *home / ".drumvale" / "agents";
}

std::string qmd_launcher_text(const fs::path& bun, const fs::path& entry) {
    // The exec replaces the shell with Bun, so the caller gets Bun's own exit status, and "$@"
    // hands on each argument unchanged, including those with spaces.
    return fmt::format("{}{} {} \"$@\"\n", kLauncherHead, sh_single_quoted(bun.string()), sh_single_quoted(entry.string()));
}

// The search for a newline starts behind the head's first line, and the first one found must be
// the last character. A script with the right start and end but a further line in between is
// therefore not taken for the panel's.
bool is_panel_launcher(std::string_view text) {
    // Two lines: the head, then one exec line that ends the file.
    return text.starts_with(kLauncherHead) && text.ends_with("/dist/cli/qmd.js' \"$@\"\n") &&
           text.find('\n', kLauncherHead.size()) == text.size() - 1;
}

std::optional<fs::path> find_qmd() {
    const auto launcher = qmd_launcher_path();
    if (platform::path_exists(launcher)) return launcher;
    return platform::find_program("qmd", platform::env("PATH").value_or(""));
}

Result<Captured> run_qmd(const std::vector<std::string>& args) {
    Command command;
    auto bun = find_bun();
    // Both parts are needed; if either is missing, the launcher or a qmd from the search path is
    // tried instead.
    if (bun && platform::path_exists(qmd_entry_script())) {
        command = hidden_command(bun->string());
        command.arg(qmd_entry_script().string());
    } else {
        // When no qmd is found the bare name is still tried, so the failure to start it becomes
        // this function's error.
        command = hidden_command(find_qmd().value_or("qmd").string());
    }
    command.args.insert(command.args.end(), args.begin(), args.end());
    auto ran = run_captured(command);
    // Only a child that could not be run is an error. One that ran and exited with a failure is
    // returned as a result, so callers that care must look at its status.
    if (!ran) return fail(fmt::format("Failed to run qmd: {}", ran.error()));
    return ran;
}

ordered_json check_qmd_status() {
    ordered_json status;
    auto path = find_qmd();
    status["installed"] = path.has_value();
    // Both members are set to null first, so they are present in each answer and keep their order.
    // If qmd is found but its version call fails, installed stays true and version stays null.
    status["version"] = nullptr;
    status["path"] = nullptr;
    if (!path) return status;
    if (auto ran = run_qmd({"--version"}); ran && ran->status.success()) {
        status["version"] = platform::trim_white_space(platform::utf8_lossy(ran->out));
    }
    status["path"] = path->string();
    return status;
}

Result<std::string> install_qmd(const App& app) {
    // A qmd that is already there ends the call at once: no progress events are sent and no newer
    // version is fetched.
    if (auto found = find_qmd()) return found->string();
    install::emit_install_step(app, kStep, 5, "Checking Bun runtime...");
    auto bun = find_bun();
    if (!bun) {
        install::emit_install_step(app, kStep, 10, "Installing Bun runtime...");
        log("[QMD] Bun not found, installing...");
        auto installed = install_bun(configured_bun_archive());
        if (!installed) {
            install::emit_install_step(app, kStep, 0, "Failed to install Bun", true,
                                       "Bun installation failed: " + installed.error());
            return fail("Failed to install Bun: " + installed.error());
        }
        log("[QMD] Bun installed successfully");
        bun = *installed;
    }
    const auto source = qmd_package_source();
    install::emit_install_step(app, kStep, 30, "Installing QMD via Bun (this may take a few minutes)...");
    log("[QMD] Running: bun install -g " + source);
    auto ran = run_captured(bun_command(*bun, {"install", "-g", source}));
    if (!ran) return fail(fmt::format("Failed to run bun install: {}", ran.error()));
    if (!ran->status.success()) {
        const auto err = platform::utf8_lossy(ran->err);
        const auto out = platform::utf8_lossy(ran->out);
        log(fmt::format("[QMD] Install failed: stderr={}, stdout={}", err, out));
        install::emit_install_step(app, kStep, 0, "Installation failed", true,
                                   fmt::format("bun install failed: {}{}", err, out));
        return fail(fmt::format("QMD installation failed: {}{}", err, out));
    }
    install::emit_install_step(app, kStep, 70, "Building QMD...");
    build_qmd(*bun);
    install::emit_install_step(app, kStep, 90, "Verifying installation...");
    // Success means that qmd can now be found, not that the build step reported success.
    if (auto found = find_qmd()) {
        install::emit_install_step(app, kStep, 100, "QMD installed successfully", true);
        log("[QMD] Installed at: " + found->string());
        return found->string();
    }
    install::emit_install_step(app, kStep, 0, "Installation failed", true,
                               "QMD installed but not found in PATH. Make sure ~/.bun/bin is in your PATH.");
    return fail("QMD installed but not found in PATH");
}

Status uninstall_qmd() {
    // The result is ignored, so a missing Bun or a failed removal does not keep the launcher and
    // the index data from being cleaned up.
    if (auto bun = find_bun()) (void)run_captured(bun_command(*bun, {"remove", "-g", qmd_package()}));
    // Only the launcher the panel wrote goes; a qmd installed some other way stays.
    const auto launcher = qmd_launcher_path();
    if (auto text = platform::read_regular_file(launcher); text && is_panel_launcher(text->data)) {
        (void)platform::remove_file(launcher);
    }
    // Without a home folder the call fails here, after the package and launcher steps have already
    // run.
    auto agents = TRY(qmd_agents_dir());
    std::error_code ec;
    // The error-code forms do not throw: an agents folder that is missing or unreadable sets ec
    // and the loop ends, which still counts as success.
    for (fs::directory_iterator it(agents, ec), end; !ec && it != end; it.increment(ec)) {
        const auto data = it->path() / "qmd";
        auto info = platform::link_info(data);
        // Only a real directory is removed; a link or a file named "qmd" is left alone.
        if (info && info->kind == platform::FileKind::Directory) {
            // A separate code keeps one failed removal from ending the loop over the other agents.
            std::error_code removed;
            fs::remove_all(data, removed);
        }
    }
    log("[QMD] Uninstalled");
    return {};
}

Result<std::string> setup_qmd_index(const std::optional<std::string>& mode) {
    const auto agents = TRY(qmd_agents_dir());
    std::error_code ec;
    fs::create_directories(agents, ec);
    if (ec) return fail(fmt::format("Failed to create agents dir: {}", ec.message()));

    auto listing = TRY(run_qmd({"collection", "list"}));
    // The collection is recognised by the agents' path appearing in the listing. The child's exit
    // status is not looked at, so output without that path leads to an add.
    if (platform::utf8_lossy(listing.out).find(agents.string()) != std::string::npos) {
        log("[QMD] Updating existing index...");
        (void)run_qmd({"update"});
    } else {
        log("[QMD] Adding collection: " + agents.string());
        auto added = TRY(run_qmd({"collection", "add", agents.string()}));
        // A child that ran but refused the add is only logged, and the later steps still run; one
        // that could not be started has already returned through TRY.
        if (!added.status.success()) log("[QMD] collection add warning: " + platform::utf8_lossy(added.err));
    }
    // An absent mode compares unequal to "full", so it skips the embedding just as "basic" does.
    if (mode == "full") {
        log("[QMD] Generating vector embeddings (full mode)...");
        (void)run_qmd({"embed"});
    }
    auto status = TRY(run_qmd({"status"}));
    log("[QMD] Index setup complete");
    return platform::utf8_lossy(status.out);
}

}  // namespace kestrun::workspace
