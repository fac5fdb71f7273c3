#pragma once
// Where the QEMU sandbox keeps its runtime, its disk image and its three state files, and
// the probes every sandbox operation shares. Nothing is kept in memory: each operation
// recomputes the paths and rereads the files.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/process.h"
#include "platform/process_id.h"

namespace kestrun::sandbox {

namespace fs = std::filesystem;

inline constexpr std::string_view kQemuVersion = "9.2.0";
inline constexpr std::string_view kImageVersion = "1.0.0";
inline constexpr std::string_view kQemuExeName = "qemu-system-x86_64.exe";
inline constexpr uint16_t kGuestGatewayPort = 18789;

fs::path qemu_dir();            // <install root>/qemu
fs::path qemu_exe_path();       // qemu/bin/qemu-system-x86_64.exe
fs::path qemu_share_dir();      // qemu/share
fs::path vm_image_path();       // qemu/images/kestrun-vm-1.0.0-x86_64.qcow2
fs::path qemu_manifest_path();  // qemu/manifest.json
fs::path vm_state_dir();        // ~/.drumvale (never moved by an environment variable)
fs::path vm_pid_path();
fs::path vm_start_path();
fs::path vm_ipc_port_path();
fs::path vm_lock_path();        // held by a start or a stop
fs::path qemu_log_path();       // kestrun-qemu.log in the private temporary folder
std::string vm_image_name();

// A state file's number: the trimmed text as an unsigned decimal (one leading "+"
// allowed) no larger than `max`; anything else, or a missing file, is absent.
std::optional<uint64_t> read_state_number(const fs::path& path, uint64_t max);
Status write_state_number(const fs::path& path, uint64_t value);
std::optional<uint32_t> read_vm_pid();
// Seconds since the time in the start file (0 when it lies in the future).
std::optional<uint64_t> vm_uptime(std::optional<uint64_t> now_secs = std::nullopt);
void remove_vm_state_files();

// The manifest as JSON; nothing when missing, unreadable or not JSON.
std::optional<json> read_qemu_manifest();
// Sets the given versions and "updated_at" (local time), keeping every other member.
void write_qemu_manifest(std::optional<std::string> qemu_version, std::optional<std::string> image_version);

enum class Accelerator { Whpx, Hvf, Tcg, Kvm };
std::string_view accel_json(Accelerator accel);    // "kvm", "tcg", ...
std::string_view accel_option(Accelerator accel);  // the -accel value
std::string_view accel_log_name(Accelerator accel);

struct AccelDetection {
    Accelerator accel = Accelerator::Tcg;
    bool available = false;
};

// What the sandbox asks of the host; tests replace the probe and the waits.
struct VmHost {
    std::function<bool()> kvm_usable;                          // /dev/kvm opens read-write
    std::function<void(std::chrono::milliseconds)> sleep;      // a wait of the calling task
    std::function<uint64_t()> now_secs;                        // Unix seconds
    std::function<void(std::function<void()>)> detach;         // runs a task in the background
    // Waits up to the limit for a fresh QEMU to exit; true when it still runs after it.
    std::function<bool(platform::Child&, std::chrono::milliseconds)> survives;
};
const VmHost& real_vm_host();

// Kvm when the device opens read-write, else Tcg; logs its finding on every call.
AccelDetection detect_accel(const VmHost& host);

// Whether `pid` is the sandbox: a live process (not a zombie) of this user whose command
// line names the runtime's executable (first word, or second after an interpreter).
bool is_sandbox_process(uint32_t pid);

struct QemuInstallStatus {
    bool qemu_installed = false;
    bool vm_image_installed = false;
    std::optional<std::string> qemu_version;
    std::optional<std::string> image_version;
    AccelDetection accel;
    ordered_json to_json() const;
};
QemuInstallStatus check_qemu_installed(const VmHost& host);

}  // namespace kestrun::sandbox
