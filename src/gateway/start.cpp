#include "gateway/start.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/ensure.h"
#include "gateway/desired_state.h"
#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/sessions.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "install/bundled_drumvale.h"
#include "install/install_text.h"
#include "install/manifest.h"
#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "install/paths.h"
#include "install/resources.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uintmax_t kLogTrimAbove = 102400;
constexpr uintmax_t kLogKeep = 81920;
constexpr const char* kPortHeld = "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。";

void info(const App& app, std::string_view message) { gateway_log(app, "info", message); }
void warn(const App& app, std::string_view message) { gateway_log(app, "warn", message); }
void error(const App& app, std::string_view message) { gateway_log(app, "error", message); }

std::string since(Clock::time_point start) { return format_elapsed(Clock::now() - start); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

std::string optional_bool(std::optional<bool> value) {
    if (!value) return "None";
    return fmt::format("Some({})", yes_no(*value));
}

void sleep_for(std::chrono::milliseconds how_long) {
    platform::BlockingSection blocking;
    std::this_thread::sleep_for(how_long);
}

std::string check_answers() {
    return fmt::format("files_ready={}, deps_installed={}, bundled_ready={}", yes_no(bundled_files_ready()),
                       yes_no(drumvale_dependencies_installed()), yes_no(bundled_install_complete()));
}

fs::path entry_script() { return bundled_drumvale_dir() / "dist" / "index.js"; }

void log_exists(const App& app, std::string_view tag, std::string_view name, const fs::path& path) {
    info(app, fmt::format("{} {}={} exists={}", tag, name, path_text(path), yes_no(path_exists(path))));
}

// --- step 3 --------------------------------------------------------------------------

Result<uintmax_t> copy_lock_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    const auto size = fs::file_size(to, ec);
    return ec ? 0 : size;
}

void sync_lock_file(const App& app) {
    const fs::path installed = bundled_drumvale_dir() / "package-lock.json";
    const bool present = path_exists(installed);
    info(app, fmt::format("[AutoInstall] Checking package-lock.json at: {} exists={}", path_text(installed), yes_no(present)));
    if (present) {
        info(app, "[AutoInstall] package-lock.json already present in install dir");
        return;
    }
    warn(app, "[AutoInstall] package-lock.json MISSING in install dir, attempting sync from resources...");
    if (auto resources = bundled_resource_dir(app); !resources) {
        error(app, fmt::format("[AutoInstall] resolve_resource_dir failed: {}", resources.error()));
    } else {
        info(app, fmt::format("[AutoInstall] resource_dir resolved to: {}", path_text(*resources)));
        const fs::path packaged = *resources / "drumvale" / "package" / "package-lock.json";
        const bool exists = path_exists(packaged);
        info(app, fmt::format("[AutoInstall] Looking for lock file at: {} exists={}", path_text(packaged), yes_no(exists)));
        if (exists) {
            auto copied = copy_lock_file(packaged, installed);
            if (copied) {
                info(app, fmt::format("[AutoInstall] package-lock.json synced successfully ({} bytes)", *copied));
                return;
            }
            error(app, fmt::format("[AutoInstall] Failed to copy package-lock.json: {}", copied.error()));
        }
    }
    if (auto exe = platform::executable_path(); exe && exe->has_parent_path()) {
        const fs::path fallback = exe->parent_path() / "resources" / "drumvale" / "package" / "package-lock.json";
        info(app, fmt::format("[AutoInstall] Fallback: checking {}", path_text(fallback)));
        if (path_exists(fallback)) {
            auto copied = copy_lock_file(fallback, installed);
            if (copied) {
                info(app, fmt::format("[AutoInstall] package-lock.json synced via fallback ({} bytes)", *copied));
                return;
            }
            error(app, fmt::format("[AutoInstall] Fallback copy failed: {}", copied.error()));
        }
    }
    error(app, "[AutoInstall] Could not sync package-lock.json — continuing but npm may fail without git");
}

Status auto_install(const App& app) {
    const auto step = Clock::now();
    const bool files_ready = bundled_files_ready();
    std::optional<std::string> packaged;
    std::optional<std::string> installed;
    if (files_ready) {
        packaged = read_packaged_manifest_text(app);
        installed = read_installed_manifest_text();
    }
    const auto decision = decide_reinstall(files_ready, packaged, installed, bundled_files_ready());
    for (const auto& line : decision.warnings) warn(app, line);
    if (!decision.reinstall) {
        info(app, "[AutoInstall] Bundled files already ready, skipping full install");
        sync_lock_file(app);
        return {};
    }
    warn(app, fmt::format("[AutoInstall] {} checking for resources...", decision.reason));
    auto available = check_bundled_resources(app);
    if (!available) {
        error(app, "[AutoInstall] check_bundled_resources() call failed");
        return {};
    }
    info(app, fmt::format("[AutoInstall] check_bundled_resources returned: {}", yes_no(*available)));
    if (!*available) {
        warn(app, "[AutoInstall] No bundled resources available in app resources directory");
        return {};
    }
    info(app, "[AutoInstall] >>> Installing bundled Node.js (download + extract)...");
    auto started = Clock::now();
    if (auto node = install_bundled_node(app, std::nullopt); !node) {
        error(app, fmt::format("[AutoInstall] FAILED install_bundled_node after {}: {}", since(started), node.error()));
        return fail(fmt::format("Failed to install bundled Node.js: {}. Please try reinstalling the application.", node.error()));
    }
    info(app, fmt::format("[AutoInstall] Node.js installed OK in {}", since(started)));
    info(app, "[AutoInstall] >>> Installing bundled Drumvale (file copy)...");
    started = Clock::now();
    if (auto package = install_bundled_drumvale(app); !package) {
        error(app, fmt::format("[AutoInstall] FAILED install_bundled_drumvale after {}: {}", since(started), package.error()));
        return fail(fmt::format("Failed to install bundled Drumvale: {}. Please try reinstalling the application.", package.error()));
    }
    info(app, fmt::format("[AutoInstall] Drumvale installed OK in {}", since(started)));
    info(app, fmt::format("[AutoInstall] All resources installed in {}", since(step)));
    return {};
}

// --- step 4 --------------------------------------------------------------------------

Status install_dependencies(const App& app) {
    const bool files = bundled_files_ready();
    const auto check = verify_drumvale_dependencies();
    info(app, fmt::format("[Deps] files_ready={}, deps_installed={}", yes_no(files), yes_no(check.has_value())));
    if (!check) warn(app, fmt::format("[Deps] deps check failed: {}", check.error()));
    if (!files) {
        warn(app, "[Deps] Files not ready, cannot install dependencies");
        return {};
    }
    if (check) {
        info(app, "[Deps] Dependencies already installed, skipping");
        return {};
    }
    if (deps_marker_recent()) {
        warn(app, fmt::format("[Deps] deps check failed but npm ci ran <5min ago — skipping reinstall to avoid loop (reason: {})",
                              check.error()));
        return {};
    }
    info(app, "[Deps] >>> Dependencies not found, starting npm install (timeout=5min)...");
    const auto started = Clock::now();
    if (auto installed = install_drumvale_dependencies(app, std::nullopt); !installed) {
        error(app, fmt::format("[Deps] FAILED npm install after {}: {}", since(started), installed.error()));
        return fail(fmt::format("Failed to install Drumvale dependencies: {}. Please check your network connection.",
                                installed.error()));
    }
    // The installer has written the install marker.
    info(app, fmt::format("[Deps] Dependencies installed successfully in {}", since(started)));
    if (auto again = verify_drumvale_dependencies(); again) {
        info(app, "[Deps] Post-install verification passed ✓");
    } else {
        error(app, fmt::format("[Deps] POST-INSTALL CHECK FAILED: {} — will attempt to start gateway anyway", again.error()));
    }
    return {};
}

// --- step 5 --------------------------------------------------------------------------

void configure(const App& app, const std::optional<std::string>& kestrun_token, Clock::time_point step) {
    ensure_gateway_config(kestrun_token);
    const fs::path home = platform::home_dir().value_or(fs::path("."));
    const fs::path bootstrap = home / ".drumvale" / "workspace" / "BOOTSTRAP.md";
    if (path_exists(bootstrap)) {
        info(app, "[Config] Removing BOOTSTRAP.md (Kestrun skips bootstrap ritual)");
        std::error_code ec;
        fs::remove(bootstrap, ec);
        if (ec) warn(app, fmt::format("[Config] Failed to remove BOOTSTRAP.md: {}", ec.message()));
    }
    info(app, fmt::format("[Gateway] ====== STEP 5/6 DONE ({}) ======", since(step)));
    truncate_oversized_sessions(app);
    prune_cron_sessions(app);
    info(app, "[Gateway] Post-config state: " + check_answers());
}

// --- step 6 --------------------------------------------------------------------------

// The gateway's log when it reads as UTF-8 text; nothing otherwise.
std::optional<std::string> read_log_text(const fs::path& log) {
    auto bytes = platform::read_file(log);
    if (!bytes || platform::utf8_lossy(*bytes) != *bytes) return std::nullopt;
    return std::move(*bytes);
}

std::string last_lines(const std::string& text, size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    const size_t first = lines.size() > count ? lines.size() - count : 0;
    std::string out;
    for (size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

// Looks at the launched gateway once, after the spawn-check delay, then stays with it
// only to collect its exit status, so no zombie is left behind.
void check_spawned_gateway(App app, fs::path log, platform::Child child, platform::ProcessId pid) {
    const auto timings = gateway_timings();
    std::this_thread::sleep_for(timings.spawn_check_delay);
    const auto looked = child.wait_for(std::chrono::milliseconds(0));
    bool reaped = false;
    if (!looked) {
        warn(app, fmt::format("[Spawn] Could not check gateway process {}: {}", pid, looked.error()));
        reaped = true;  // not ours to wait for any more
    } else if (*looked) {
        reaped = true;
        const auto& exit = **looked;
        error(app, fmt::format("[Spawn] Gateway process {} EXITED after 3s with status: {}", pid, exit.describe()));
        // The whole log (trimmed before each launch): it says why the gateway ended.
        if (auto text = read_log_text(log)) error(app, fmt::format("[Spawn] Gateway log content:\n{}", *text));
    } else {
        info(app, fmt::format("[Spawn] Gateway process {} still running after 3s ✓", pid));
        if (auto text = read_log_text(log)) {
            const auto tail = last_lines(*text, 10);
            if (!tail.empty()) info(app, fmt::format("[Spawn] Gateway log (last 10 lines):\n{}", tail));
        }
    }
    if (platform::loopback_port_answers(kGatewayPort, timings.spawn_check_probe)) {
        info(app, "[Spawn] Port 18789 listening ✓");
    } else {
        warn(app, "[Spawn] Port 18789 NOT listening after 3s");
    }
    if (!reaped) child.wait();
}

Result<std::string> spawn_gateway(const App& app, Clock::time_point step) {
    if (platform::loopback_port_answers(kGatewayPort, gateway_timings().start_port_probe)) {
        error(app, "[Spawn] Port 18789 still occupied after stop");
        return fail(kPortHeld);
    }
    const fs::path node = bundled_node_exe();
    const fs::path entry = entry_script();
    const fs::path package = bundled_drumvale_dir();
    const bool direct = path_exists(node) && path_exists(entry);
    const std::string own_path = platform::env("PATH").value_or("");

    std::string launcher;
    if (auto wrapper = bundled_wrapper_path()) {
        info(app, fmt::format("[Spawn] Using bundled wrapper: {}", path_text(*wrapper)));
        launcher = path_text(*wrapper);
    } else {
        info(app, "[Spawn] No bundled wrapper, checking system drumvale...");
        if (auto found = platform::find_program("drumvale", own_path)) {
            info(app, "[Spawn] Using system drumvale");
            launcher = "drumvale";
        } else if (!direct) {
            error(app, "[Spawn] No drumvale found (bundled or system)");
            return fail("Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。");
        } else {
            launcher = path_text(node);  // the direct launch needs no launcher
        }
    }
    info(app, fmt::format("[Spawn] wrapper_path={}", launcher));
    log_exists(app, "[Spawn]", "node_exe", node);
    log_exists(app, "[Spawn]", "entry_js", entry);
    log_exists(app, "[Spawn]", "drumvale_dir", package);

    platform::Command command;
    command.detached = true;
    if (auto temp = platform::user_temp_dir()) command.set_env("TMPDIR", temp->string());
    std::optional<fs::path> log;
    if (direct) {
        info(app, fmt::format("[Spawn] Spawning: {} --unhandled-rejections=warn {} gateway run --force", path_text(node),
                              path_text(entry)));
        log = gateway_log_path();
        info(app, fmt::format("[Spawn] Gateway log: {}", path_text(*log)));
        trim_gateway_log(*log);
        if (auto opened = platform::File::create(*log, platform::Creation::Append, platform::kPrivateFile); !opened) {
            return fail(fmt::format("Failed to open gateway log: {}", platform::os_error_text(opened.error().value())));
        }
        const std::string search_path = path_text(node.parent_path()) + ":" + own_path;
        command.program = path_text(node);
        const fs::path hide_console = package / "windows-hide-console.cjs";
        command.args = gateway_launch_args(entry, path_exists(hide_console) ? std::optional(hide_console) : std::nullopt);
        command.cwd = package;
        command.set_env("PATH", search_path);
        command.log_file = *log;
    } else {
        info(app, fmt::format("[Spawn] Spawning: {} gateway run --force", launcher));
        command.program = launcher;
        command.args = {"gateway", "run", "--force"};
        command.out = platform::Stream::Null;
        command.err = platform::Stream::Null;
    }
    auto child = platform::spawn(command);
    if (!child) {
        error(app, fmt::format("[Spawn] Failed to spawn gateway: {}", child.error()));
        return fail(fmt::format("Failed to start gateway: {}", child.error()));
    }
    const platform::ProcessId pid = child->pid();
    info(app, fmt::format("[Spawn] Gateway process spawned OK! pid={}, took {}", pid, since(step)));
    info(app, fmt::format("[Gateway] ====== ALL 6 STEPS COMPLETE — Gateway starting (pid={}) ======", pid));
    write_desired_state("running");
    std::thread(check_spawned_gateway, app, log.value_or(gateway_log_path()), std::move(*child), pid).detach();
    return std::string("Gateway starting...");
}

// --- the two branches ------------------------------------------------------------------

Result<std::string> start_sandbox(const App& app, const std::optional<std::string>& kestrun_token) {
    info(app, "[Gateway] Sandbox mode — starting QEMU VM");
    stop_gateway_processes(&app);
    ensure_gateway_config(kestrun_token);
    auto vm = sandbox_services()->start_vm(kGatewayPort);
    if (!vm) return fail(fmt::format("Failed to start sandbox VM: {}", vm.error()));
    const auto timings = gateway_timings();
    const bool tcg = vm->accel == "tcg";
    const auto limit = tcg ? timings.sandbox_wait_tcg : timings.sandbox_wait;
    const auto limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string accel = vm->accel;
    if (!accel.empty()) accel[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(accel[0])));
    info(app, fmt::format("[Gateway] QEMU VM started, PID={}, accel={}, waiting up to {}s for gateway port...",
                          vm->pid ? fmt::format("Some({})", *vm->pid) : std::string("None"), accel, limit_s));
    const auto started = Clock::now();
    long long last_progress = 0;
    while (Clock::now() - started < limit) {
        bool open;
        {
            platform::BlockingSection blocking;
            open = platform::loopback_port_answers(kGatewayPort, timings.sandbox_connect);
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
        if (open) {
            qemu_debug_log(fmt::format("VM gateway port {} is ready after {}s", kGatewayPort, elapsed));
            write_desired_state("running");
            return std::string("Sandbox gateway started");
        }
        if (elapsed - last_progress > 29) {
            qemu_debug_log(fmt::format("Waiting for VM gateway port {}... ({}s / {}s)", kGatewayPort, elapsed, limit_s));
            last_progress = elapsed;
        }
        sleep_for(timings.sandbox_pause);
    }
    qemu_debug_log(fmt::format("VM gateway port {} not ready after {}s", kGatewayPort, limit_s));
    warn(app, fmt::format("[Gateway] VM gateway port not ready after {}s — VM may still be booting", limit_s));
    // A machine whose gateway never answered is no started gateway.
    return fail(fmt::format("Sandbox gateway port {} not ready after {}s", kGatewayPort, limit_s));
}

Result<std::string> start_native(const App& app, const std::optional<std::string>& kestrun_token) {
    auto step = Clock::now();
    info(app, "[Gateway] ====== STEP 1/6: Stop existing processes ======");
    stop_gateway_processes(&app);
    info(app, fmt::format("[Gateway] ====== STEP 1/6 DONE ({}) ======", since(step)));

    info(app, "[Gateway] ====== STEP 2/6: Check install state ======");
    info(app, fmt::format("[StartupCheck] install_dir={}", path_text(app_data_dir())));
    info(app, "[StartupCheck] " + check_answers());
    if (auto wrapper = bundled_wrapper_path()) {
        log_exists(app, "[StartupCheck]", "wrapper", *wrapper);
    } else {
        log_exists(app, "[StartupCheck]", "wrapper", bundled_wrapper_file());
    }
    log_exists(app, "[StartupCheck]", "entry", entry_script());
    log_exists(app, "[StartupCheck]", "node", bundled_node_exe());
    log_exists(app, "[StartupCheck]", "node_modules", bundled_drumvale_dir() / "node_modules");

    step = Clock::now();
    info(app, "[Gateway] ====== STEP 3/6: Auto-install resources ======");
    if (auto installed = auto_install(app); !installed) return fail(installed.error());
    info(app, fmt::format("[Gateway] ====== STEP 3/6 DONE ({}) ======", since(step)));

    step = Clock::now();
    info(app, "[Gateway] ====== STEP 4/6: Install npm dependencies ======");
    if (auto deps = install_dependencies(app); !deps) return fail(deps.error());
    info(app, fmt::format("[Gateway] ====== STEP 4/6 DONE ({}) ======", since(step)));

    step = Clock::now();
    info(app, "[Gateway] ====== STEP 5/6: Configure gateway (file I/O only) ======");
    configure(app, kestrun_token, step);

    step = Clock::now();
    info(app, "[Gateway] ====== STEP 6/6: Spawn gateway process ======");
    return spawn_gateway(app, step);
}

}  // namespace

std::recursive_mutex& gateway_control_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

std::unique_lock<std::recursive_mutex> lock_gateway_control() {
    std::unique_lock lock(gateway_control_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        platform::BlockingSection blocking;
        lock.lock();
    }
    return lock;
}

fs::path gateway_log_path() {
    auto temp = platform::user_temp_dir();
    return (temp ? *temp : fs::temp_directory_path()) / "drumvale-gateway.log";
}

void trim_gateway_log(const fs::path& log) {
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    if (ec || size <= kLogTrimAbove) return;
    auto text = platform::read_file(log);
    if (!text) return;
    size_t keep_from = text->size() > kLogKeep ? text->size() - kLogKeep : 0;
    if (const auto lf = text->find('\n', keep_from); lf != std::string::npos) keep_from = lf + 1;
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << "--- truncated ---\n";
    out.write(text->data() + keep_from, static_cast<std::streamsize>(text->size() - keep_from));
}

std::vector<std::string> gateway_launch_args(const fs::path& entry, const std::optional<fs::path>& hide_console) {
    std::vector<std::string> args{"--max-old-space-size=3072"};
    if (hide_console) {
        args.push_back("--require");
        args.push_back(path_text(*hide_console));
    }
    for (std::string word : {std::string("--unhandled-rejections=warn"), path_text(entry), std::string("gateway"),
                             std::string("run"), std::string("--force")})
        args.push_back(std::move(word));
    return args;
}

Result<std::string> start_gateway(const App& app, std::optional<bool> foreground,
                                  const std::optional<std::string>& kestrun_token) {
    auto lock = lock_gateway_control();
    info(app, fmt::format("start_gateway called, os={}, foreground={}", "linux", optional_bool(foreground)));
    info(app, check_answers());
    const auto mode = read_run_mode();
    if (mode && *mode == RunMode::Sandbox) return start_sandbox(app, kestrun_token);
    return start_native(app, kestrun_token);
}

Result<std::string> restart_gateway(const App& app, const std::optional<std::string>& kestrun_token) {
    auto lock = lock_gateway_control();
    stop_gateway();
    sleep_for(gateway_timings().restart_pause);
    auto started = start_gateway(app, std::nullopt, kestrun_token);
    // The auto-restart acts only on "running": a failed restart stays its business.
    if (!started) write_desired_state("running");
    return started;
}

}  // namespace kestrun::gateway
