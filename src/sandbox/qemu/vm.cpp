/*
 * Starts, reports on and stops the sandbox VM, keeping its process id, start time and channel port
 * in state files. A start takes the state lock, returns the running VM if the recorded process is
 * still the sandbox, and otherwise tries accelerators in turn until one QEMU outlives its trial
 * wait. Its id is then recorded for later status and stop calls. Uninstalling stops the VM and
 * then deletes the runtime folder.
 */
#include "sandbox/qemu/vm.h"

#include <fmt/format.h>

#include "config/state_dir.h"
#include <fmt/ranges.h>
#include <thread>

#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/vm_host.h"
#include "sandbox/qemu/channel.h"
#include "shell/logs.h"
#include "shell/runners.h"

namespace kestrun::sandbox {

namespace {

using namespace std::chrono_literals;


// The folder must exist before the lock file can be made in it; if creating it fails, acquiring
// the lock fails too and reports. The lock lasts as long as the returned object.
Result<platform::FileLock> lock_vm_state() {
    std::error_code ignored;
    fs::create_directories(vm_state_dir(), ignored);
    auto lock = platform::FileLock::acquire(vm_lock_path());
    if (!lock) return fail(fmt::format("Failed to lock the VM state: {}", lock.error().message()));
    return std::move(*lock);
}

// The last line QEMU or the guest wrote to the log (the tail is enough to find it).
std::string last_log_line() {
    auto file = platform::File::open_for_reading(qemu_log_path(), platform::Links::Refuse);
    if (!file) return {};
    auto info = file->info();
    if (!info) return {};
    constexpr uint64_t kTail = 4096;
    // A 10000-byte log is read from offset 5904. Line ends at the tail are stripped next, since
    // the search would otherwise stop at the final newline and give an empty line. A last line
    // longer than 4096 bytes loses its beginning.
    const uint64_t from = info->size > kTail ? info->size - kTail : 0;
    std::string tail = file->read_at(from, kTail);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    const auto cut = tail.find_last_of('\n');
    return cut == std::string::npos ? tail : tail.substr(cut + 1);
}

// The log is private: it carries the guest's console.
void prepare_log() {
    (void)platform::File::create(qemu_log_path(), platform::Creation::Append, platform::kPrivateFile);
}

struct Started {
    platform::Child child;
    uint32_t pid = 0;
};

// Starts one candidate and gives it its liveness wait. The error is the pending error.
Result<Started> try_candidate(Accelerator accel, uint16_t host_port, uint16_t ipc_port, const VmHost& host) {
    const auto name = accel_log_name(accel);
    qemu_debug_log(fmt::format("Trying {} acceleration...", name));
    auto command = hidden_command(qemu_exe_path().string());  // its log's last line is passed on
    command.args = qemu_args(host_port, accel, ipc_port);
    command.out = platform::Stream::Null;
    command.err = platform::Stream::Null;
    command.detached = true;
    qemu_debug_log(fmt::format("QEMU cmd: {} {}", command.program, fmt::join(command.args, " ")));
    // Made before the spawn so that the log already has its private mode when QEMU opens the same
    // path for the serial console.
    prepare_log();
    command.log_file = qemu_log_path();
    auto child = platform::spawn(command);
    if (!child) {
        qemu_debug_log(fmt::format("Failed to spawn QEMU with {}: {}", name, child.error()));
        return fail(fmt::format("Failed to start QEMU: {}", child.error()));
    }
    const auto pid = static_cast<uint32_t>(child->pid());
    qemu_debug_log(fmt::format("QEMU spawned PID {} with {}", pid, name));
    const auto wait = liveness_wait(accel);
    // An unusable accelerator shows itself by QEMU ending early, so outliving the wait is the test
    // of success. With the real host, a successful start therefore blocks the caller for the full
    // wait.
    if (!host.survives(*child, wait)) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        qemu_debug_log(fmt::format("{} failed — QEMU exited within {}s, trying next", name, secs));
        return fail(fmt::format("Failed to start QEMU: QEMU exited within {}s: {}", secs, last_log_line()));
    }
    return Started{std::move(*child), pid};
}

Result<VmStatus> record_start(Started started, Accelerator accel, uint16_t host_port, uint16_t ipc_port,
                              const VmHost& host) {
    const uint32_t pid = started.pid;
    // The panel reaps QEMU when it ends, so a dead VM never lingers as a zombie.
    std::thread([child = std::move(started.child)]() mutable { child.wait(); }).detach();
    // The PID file comes first because start, status and stop find the VM through it.
    if (auto written = write_state_number(vm_pid_path(), pid); !written)
        return fail(fmt::format("Failed to write PID file: {}", written.error()));
    if (auto written = write_state_number(vm_start_path(), host.now_secs()); !written)
        return fail(fmt::format("Failed to write start time: {}", written.error()));
    if (ipc_port != 0) {
        (void)write_state_number(vm_ipc_port_path(), ipc_port);
        // The configuration is sent in the background so that the start need not wait for the
        // guest. The task keeps a reference to host, which therefore has to outlive it.
        host.detach([ipc_port, pid, &host] { send_vm_config(ipc_port, pid, host); });
    }
    qemu_debug_log(fmt::format("QEMU VM started: PID={}, accel={}, port={}, ipc_port={}", pid, accel_log_name(accel),
                               host_port, ipc_port));
    return VmStatus{true, pid, host_port, accel, 0};
}

}  // namespace

ordered_json VmStatus::to_json() const {
    ordered_json out;
    out["running"] = running;
    out["pid"] = pid ? ordered_json(*pid) : ordered_json(nullptr);
    out["port"] = port;
    out["accel"] = accel_json(accel);
    out["uptime_secs"] = uptime_secs ? ordered_json(*uptime_secs) : ordered_json(nullptr);
    return out;
}

// QEMU splits option values at commas and reads a doubled comma as a literal one, so
// "/data/a,b.qcow2" has to be passed as "/data/a,,b.qcow2".
std::string qemu_option_value(std::string_view path) {
    std::string out;
    for (char c : path) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

std::vector<std::string> qemu_args(uint16_t host_port, Accelerator accel, uint16_t ipc_port) {
    // With -snapshot, disk writes go to a temporary overlay, so the image stays as installed and
    // what the guest wrote is gone when QEMU ends.
    std::vector<std::string> args{"-L", qemu_share_dir().string(), "-snapshot", "-display", "none",
                                  "-serial", "file:" + qemu_log_path().string(), "-monitor", "none",
                                  "-m", "2G", "-smp", "2", "-accel", std::string(accel_option(accel))};
    if (accel == Accelerator::Tcg) args.insert(args.end(), {"-cpu", "max"});
    args.insert(args.end(), {"-drive", fmt::format("file={},format=qcow2,if=virtio", qemu_option_value(vm_image_path().string()))});
    if (const auto file = vm_config_path(); platform::path_exists(file))
        args.insert(args.end(), {"-fw_cfg", fmt::format("name=opt/drumvale.json,file={}", qemu_option_value(file.string()))});
    // A host_port of 9000 forwards loopback port 9000 to guest port 18789; the guest side stays
    // fixed.
    args.insert(args.end(), {"-netdev", fmt::format("user,id=net0,hostfwd=tcp:127.0.0.1:{}-:18789", host_port),
                             "-device", "virtio-net-pci,netdev=net0"});
    if (ipc_port != 0) {
        // QEMU is the listening side, and wait=off lets the guest boot before a client has
        // connected.
        args.insert(args.end(),
                    {"-device", "virtio-serial-pci", "-chardev",
                     fmt::format("socket,id=ipc,host=127.0.0.1,port={},server=on,wait=off", ipc_port), "-device",
                     "virtserialport,chardev=ipc,name=ipc.0"});
    }
    return args;
}

std::chrono::milliseconds liveness_wait(Accelerator accel) { return accel == Accelerator::Tcg ? 2000ms : 5000ms; }

Result<VmStatus> start_vm(std::optional<uint16_t> port, const VmHost& host) {
    const uint16_t host_port = port.value_or(kGuestGatewayPort);
    // Held through the trial waits as well, so a second start cannot launch another VM beside a
    // candidate.
    auto lock = TRY(lock_vm_state());
    if (auto pid = read_vm_pid()) {
        if (is_sandbox_process(*pid)) {
            qemu_debug_log(fmt::format("QEMU VM already running with PID {}", *pid));
            const auto accel = detect_accel(host).accel;
            return VmStatus{true, *pid, host_port, accel, vm_uptime(host.now_secs())};
        }
        (void)platform::remove_file(vm_pid_path());
    }
    if (const auto exe = qemu_exe_path(); exe.empty() || !platform::path_exists(exe)) return fail("QEMU not installed. Please install sandbox runtime first.");
    if (!platform::path_exists(vm_image_path())) return fail("VM image not installed. Please install sandbox runtime first.");
    const auto detected = detect_accel(host).accel;
    // Zero stands for no port: qemu_args then leaves out the channel devices and record_start
    // sends no configuration, but the VM still starts.
    const uint16_t ipc_port = platform::free_loopback_port().value_or(0);
    // TCG is the last resort: with Kvm detected the order is Kvm, Tcg, and otherwise Tcg stands
    // alone. If both fail, the caller gets the last error and the earlier one is in the debug log.
    std::vector<Accelerator> candidates{Accelerator::Tcg};
    if (detected != Accelerator::Tcg) candidates.insert(candidates.begin(), detected);
    std::string pending;
    for (const auto accel : candidates) {
        auto started = try_candidate(accel, host_port, ipc_port, host);
        if (started) return record_start(std::move(*started), accel, host_port, ipc_port, host);
        pending = started.error();
    }
    return fail(pending);
}

// Also tidies up: when the recorded id is no longer the sandbox, the state files are stale and are
// removed, so later calls end at the missing PID.
VmStatus vm_status(const VmHost& host) {
    VmStatus status;
    status.accel = detect_accel(host).accel;
    const auto pid = read_vm_pid();
    if (!pid) return status;
    if (is_sandbox_process(*pid)) {
        status.running = true;
        status.pid = *pid;
        status.uptime_secs = vm_uptime(host.now_secs());
        return status;
    }
    remove_vm_state_files();
    return status;
}

void stop_vm() {
    auto lock = lock_vm_state();  // a stop goes on even when the lock cannot be had
    if (auto pid = read_vm_pid()) {
        qemu_debug_log(fmt::format("Stopping QEMU VM with PID {}", *pid));
        // Only the sandbox's own process (and its group) is ended; a reused id is left alone.
        if (is_sandbox_process(*pid)) (void)platform::kill_process_tree(static_cast<platform::ProcessId>(*pid));
    }
    // Removed after the kill, which needs the id, and also when no sandbox process was found,
    // which clears stale records.
    remove_vm_state_files();
    qemu_debug_log("QEMU VM stopped");
}

// The VM goes first because a running QEMU uses files in the folder, and Windows normally refuses
// to delete open files. A folder that is already missing counts as success.
Status uninstall_qemu() {
    stop_vm();
    std::error_code error;
    if (fs::exists(qemu_dir(), error)) {
        fs::remove_all(qemu_dir(), error);
        if (error) return fail(fmt::format("Failed to remove QEMU directory: {}", error.message()));
    }
    qemu_debug_log("QEMU sandbox uninstalled");
    return {};
}

}  // namespace kestrun::sandbox
