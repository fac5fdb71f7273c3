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
#include "platform/vm_host.h"

namespace kestrun::sandbox {

namespace fs = std::filesystem;

inline constexpr std::string_view kQemuVersion = "9.2.0";
inline constexpr std::string_view kImageVersion = "1.0.0";
inline constexpr std::string_view kQemuExeName = "qemu-system-x86_64.exe";
inline constexpr uint16_t kGuestGatewayPort = 18789;

// Where QEMU comes from: the platform's way (a private download on Windows, the
// distribution's package on Linux) unless a test chose the other one.
platform::QemuSource qemu_source();
void set_qemu_source(std::optional<platform::QemuSource> source);  // nothing: the platform's

fs::path qemu_dir();            // <install root>/qemu
// The private runtime's qemu/bin/qemu-system-x86_64.exe; the system's QEMU: the setting
// QEMU_SYSTEM_PATH when set, else qemu-system-x86_64 found on the search path, else empty.
fs::path qemu_exe_path();
// The system QEMU's version from `--version` ("7.2.22"; the whole first line when it
// does not read "QEMU emulator version N"); nothing when it cannot be run.
std::optional<std::string> system_qemu_version(const fs::path& exe);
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
    Accelerator hardware = Accelerator::Kvm;                   // the system's (Kvm here, Whpx on Windows)
    std::function<bool()> kvm_usable;                          // the hardware accelerator can be used
    std::function<void(std::chrono::milliseconds)> sleep;      // a wait of the calling task
    std::function<uint64_t()> now_secs;                        // Unix seconds
    std::function<void(std::function<void()>)> detach;         // runs a task in the background
    // Waits up to the limit for a fresh QEMU to exit; true when it still runs after it.
    std::function<bool(platform::Child&, std::chrono::milliseconds)> survives;
};
const VmHost& real_vm_host();

// The probe of an accelerator: its device opens read-write (or, without a device, the
// system's query says it is enabled).
std::function<bool()> accelerator_probe(platform::HardwareAccelerator accelerator);

// The hardware accelerator when its probe succeeds, else Tcg; logs its finding on every
// call ("KVM acceleration detected", "KVM not available, falling back to TCG").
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
// The runtime counts as installed when its executable exists; the system's QEMU reports
// the version it prints, the private runtime the manifest's.
QemuInstallStatus check_qemu_installed(const VmHost& host);

}  // namespace kestrun::sandbox
