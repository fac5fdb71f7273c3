/*
 * Answers the questions the sandbox operations share: where the runtime, image and state files
 * lie, what is installed, which accelerator works and whether a process id is the sandbox. The
 * choice of QEMU source decides the executable's path, which in turn feeds the installed check and
 * the process check. Apart from that choice and the host table, answers are worked out again at
 * each call. State numbers are read back strictly, so a damaged file counts as absent.
 */
#include "sandbox/qemu/layout.h"

#include <atomic>
#include <ctime>
#include <regex>
#include <thread>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json_limits.h"
#include "config/state_dir.h"

#include "install/paths.h"
#include "platform/calendar_time.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/proc_scan.h"
#include "platform/text.h"
#include "platform/vm_host.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

namespace {

fs::path temp_folder() {
    if (auto dir = platform::user_temp_dir()) return *dir;
    return fs::temp_directory_path();
}


std::optional<std::string> string_member(const std::optional<json>& manifest, const char* key) {
    if (!manifest || !manifest->is_object()) return std::nullopt;
    auto it = manifest->find(key);
    if (it == manifest->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// 0: the platform's source; else the chosen source plus one.
std::atomic<int> chosen_source{0};

}  // namespace

// Zero is kept free to mean no choice, so an enum value of 0 is stored as 1 and read back as 1 - 1
// = 0.
platform::QemuSource qemu_source() {
    const int chosen = chosen_source.load();
    return chosen ? static_cast<platform::QemuSource>(chosen - 1) : platform::qemu_host_facts().source;
}

void set_qemu_source(std::optional<platform::QemuSource> source) {
    chosen_source.store(source ? static_cast<int>(*source) + 1 : 0);
}

fs::path qemu_dir() { return install::app_data_dir() / "qemu"; }

// A private runtime ignores both the setting and the search path. A configured path is returned
// without looking at the disk, and an empty result means nothing was found, so callers test for
// empty and then for existence.
fs::path qemu_exe_path() {
    if (qemu_source() == platform::QemuSource::PrivateDownload) return qemu_dir() / "bin" / kQemuExeName;
    if (auto configured = settings::get("QEMU_SYSTEM_PATH"); !configured.empty()) return configured;
    const std::string program(platform::qemu_host_facts().executable);
    return platform::find_program(program, platform::env("PATH").value_or("")).value_or(fs::path());
}

std::optional<std::string> system_qemu_version(const fs::path& exe) {
    if (exe.empty()) return std::nullopt;
    auto command = hidden_command(exe.string());
    command.arg("--version");
    auto child = platform::spawn(command);
    if (!child) return std::nullopt;
    const auto limit = settings::milliseconds("VERSION_PROBE_TIMEOUT_MS", settings::IfZero::UseDefault);
    auto captured = child->wait_captured(std::chrono::steady_clock::now() + limit);
    // The deadline passed or the wait failed; the child is killed with its descendants so that the
    // probe leaves nothing running.
    if (!captured) {
        child->kill_tree();
        return std::nullopt;
    }
    if (!captured->status.success()) return std::nullopt;
    const std::string text = platform::utf8_lossy(captured->out);
    const std::string first = platform::trim_white_space(text.substr(0, text.find('\n')));
    // The match stops at the first character outside the version set, so "QEMU emulator version
    // 8.2.2 (Debian)" gives 8.2.2. Being static, the expression is compiled once.
    static const std::regex version(R"(^QEMU emulator version ([0-9][0-9A-Za-z.+~-]*))");
    std::smatch found;
    if (std::regex_search(first, found, version)) return found[1].str();
    if (first.empty()) return std::nullopt;
    return first;
}
fs::path qemu_share_dir() { return qemu_dir() / "share"; }
std::string vm_image_name() { return fmt::format("kestrun-vm-{}-{}.qcow2", kImageVersion, "x86_64"); }
fs::path vm_image_path() { return qemu_dir() / "images" / vm_image_name(); }
fs::path qemu_manifest_path() { return qemu_dir() / "manifest.json"; }

fs::path vm_state_dir() {
    if (auto home = platform::home_dir()) return *home / ".drumvale";
    return temp_folder() / ".drumvale";
}
fs::path vm_pid_path() { return vm_state_dir() / ".qemu-vm-pid"; }
fs::path vm_start_path() { return vm_state_dir() / ".qemu-vm-start"; }
fs::path vm_ipc_port_path() { return vm_state_dir() / ".qemu-vm-ipc-port"; }
fs::path vm_lock_path() { return vm_state_dir() / ".qemu-vm.lock"; }
fs::path qemu_log_path() { return temp_folder() / "kestrun-qemu.log"; }

// With max at UINT32_MAX, "+4321" followed by a newline reads as 4321, while 4294967296 is one too
// large and reads as absent.
std::optional<uint64_t> read_state_number(const fs::path& path, uint64_t max) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    // The trimmed text gets a string of its own because digits is a view into it.
    const std::string held(ascii_trim(*text));
    std::string_view digits = held;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto value = settings::parse_number(digits);
    if (!value || *value > max) return std::nullopt;
    return value;
}

Status write_state_number(const fs::path& path, uint64_t value) {
    auto written = platform::write_file_atomically(path, std::to_string(value));
    if (!written) return fail(written.error().message());
    return {};
}

std::optional<uint32_t> read_vm_pid() {
    auto pid = read_state_number(vm_pid_path(), UINT32_MAX);
    if (!pid) return std::nullopt;
    return static_cast<uint32_t>(*pid);
}

std::optional<uint64_t> vm_uptime(std::optional<uint64_t> now_secs) {
    auto start = read_state_number(vm_start_path(), UINT64_MAX);
    if (!start) return std::nullopt;
    const uint64_t now = now_secs ? *now_secs : real_vm_host().now_secs();
    // Unsigned subtraction would wrap to a huge number after the clock was set back, hence the
    // comparison: start 1000 and now 1060 give 60, now 990 gives 0.
    return now > *start ? now - *start : 0;
}

// The lock file is left out: stop_vm calls this while holding the lock, and later starts and stops
// must meet on the same file.
void remove_vm_state_files() {
    for (const auto& path : {vm_pid_path(), vm_start_path(), vm_ipc_port_path()}) (void)platform::remove_file(path);
}

std::optional<json> read_qemu_manifest() {
    auto text = platform::read_file(qemu_manifest_path());
    if (!text) return std::nullopt;
    auto value = parse_json_limited(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Reads, changes and rewrites the manifest, so the runtime and image steps can record their
// versions without losing each other's. Write failures are ignored: the manifest supplies version
// texts, while check_qemu_installed decides presence by the files.
void write_qemu_manifest(std::optional<std::string> qemu_version, std::optional<std::string> image_version) {
    auto manifest = read_qemu_manifest().value_or(json::object());
    // Valid JSON that is not an object, such as a list, cannot take named members and is replaced.
    if (!manifest.is_object()) manifest = json::object();
    if (qemu_version) manifest["qemu_version"] = *qemu_version;
    if (image_version) manifest["image_version"] = *image_version;
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::local_calendar_time(now);
    char stamp[32];
    // Local time without a zone offset; 19 characters and the terminator fit the 32 bytes.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    manifest["updated_at"] = stamp;
    std::error_code ignored;
    fs::create_directories(qemu_manifest_path().parent_path(), ignored);
    (void)platform::write_file_atomically(qemu_manifest_path(), manifest.dump(2), platform::kReadableFile);
}

std::string_view accel_json(Accelerator accel) {
    switch (accel) {
    case Accelerator::Whpx: return "whpx";
    case Accelerator::Hvf: return "hvf";
    case Accelerator::Kvm: return "kvm";
    case Accelerator::Tcg: break;
    }
    return "tcg";
}

// Hardware accelerators use their plain name; for TCG the option also asks for one host thread per
// virtual CPU, of which qemu_args sets two.
std::string_view accel_option(Accelerator accel) {
    return accel == Accelerator::Tcg ? "tcg,thread=multi" : accel_json(accel);
}

std::string_view accel_log_name(Accelerator accel) {
    switch (accel) {
    case Accelerator::Whpx: return "Whpx";
    case Accelerator::Hvf: return "Hvf";
    case Accelerator::Kvm: return "Kvm";
    case Accelerator::Tcg: break;
    }
    return "Tcg";
}

std::function<bool()> accelerator_probe(platform::HardwareAccelerator accelerator) {
    return [accelerator] { return platform::hardware_accelerator_usable(accelerator); };
}

// Built at the first call and kept until the process exits, so background tasks such as the one
// from record_start may hold references to it. The kvm_usable probe tests whichever accelerator
// the platform names, and a name other than whpx is treated as Kvm.
const VmHost& real_vm_host() {
    const auto& facts = platform::qemu_host_facts();
    static const VmHost host{
        facts.accelerator.name == "whpx" ? Accelerator::Whpx : Accelerator::Kvm,
        accelerator_probe(facts.accelerator),
        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
        [] {
            const auto since = std::chrono::system_clock::now().time_since_epoch();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
            return secs > 0 ? static_cast<uint64_t>(secs) : uint64_t{0};
        },
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
        [](platform::Child& child, std::chrono::milliseconds limit) {
            auto ended = child.wait_for(limit);
            // An empty value means the child still runs. A failed wait is treated like an early
            // exit, so the candidate is given up.
            return ended && !ended->has_value();
        },
    };
    return host;
}

AccelDetection detect_accel(const VmHost& host) {
    const auto name = ascii_upper(accel_json(host.hardware));
    if (host.kvm_usable()) {
        qemu_debug_log(fmt::format("{} acceleration detected", name));
        return {host.hardware, true};
    }
    qemu_debug_log(fmt::format("{} not available, falling back to TCG", name));
    return {Accelerator::Tcg, false};
}

// The system may have reused a recorded id, so being alive is not enough. The paths are compared
// as exact text, which works because try_candidate spawns the same qemu_exe_path() string; a
// script run by an interpreter has the path as its second word.
bool is_sandbox_process(uint32_t pid) {
    if (pid == 0 || !platform::process_run(static_cast<platform::ProcessId>(pid))) return false;
    // A zombie's command line reads empty, so it never matches.
    auto argv = platform::process_command_line(static_cast<platform::ProcessId>(pid));
    if (!argv || argv->empty()) return false;
    const std::string exe = qemu_exe_path().string();
    return (*argv)[0] == exe || (argv->size() > 1 && (*argv)[1] == exe);
}

ordered_json QemuInstallStatus::to_json() const {
    ordered_json out;
    out["qemu_installed"] = qemu_installed;
    out["vm_image_installed"] = vm_image_installed;
    out["qemu_version"] = qemu_version ? ordered_json(*qemu_version) : ordered_json(nullptr);
    out["image_version"] = image_version ? ordered_json(*image_version) : ordered_json(nullptr);
    out["accel"] = accel_json(accel.accel);
    out["accel_available"] = accel.available;
    return out;
}

// The system's QEMU is run to learn its version, but not when its file is missing. A version from
// the manifest says nothing about presence, so image_version may be set while vm_image_installed
// is false.
QemuInstallStatus check_qemu_installed(const VmHost& host) {
    QemuInstallStatus status;
    status.accel = detect_accel(host);
    const auto manifest = read_qemu_manifest();
    const auto exe = qemu_exe_path();
    status.qemu_installed = !exe.empty() && platform::path_exists(exe);
    if (qemu_source() == platform::QemuSource::SystemPackage)
        status.qemu_version = status.qemu_installed ? system_qemu_version(exe) : std::nullopt;
    else
        status.qemu_version = string_member(manifest, "qemu_version");
    status.image_version = string_member(manifest, "image_version");
    status.vm_image_installed = platform::path_exists(vm_image_path());
    return status;
}

}  // namespace kestrun::sandbox
