#pragma once
// A scratch environment with the fake QEMU (tests/fakes/fake_qemu.cpp) linked at the
// runtime's executable path, an empty disk image, and a VmHost whose probe and waits the
// test controls: a wait is recorded and lasts a fraction of a second. The runtime is the
// private one under the install root unless a test chooses the system's.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/proc_scan.h"
#include "sandbox/qemu/vm.h"
#include "shell/logs.h"
#include "support/test_env.h"

namespace kestrun::testing {

using namespace std::chrono_literals;

class QemuEnv : public ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        setenv("FAKE_QEMU_ARGS", (root / "qemu-args").c_str(), 1);
        setenv("FAKE_QEMU_RECEIVED", (root / "qemu-received").c_str(), 1);
        for (const char* name : {"FAKE_QEMU_DIE", "FAKE_QEMU_NO_CHARDEV", "FAKE_QEMU_FORWARD", "DRUMVALE_STATE_DIR"})
            unsetenv(name);
        sandbox::set_qemu_source(platform::QemuSource::PrivateDownload);
        host.kvm_usable = [this] { return kvm; };
        host.sleep = [this](std::chrono::milliseconds wait) {
            {
                std::lock_guard lock(mutex_);
                waits.push_back(wait);
            }
            std::this_thread::sleep_for(pause);
        };
        host.now_secs = [this] { return now; };
        // The fake records its arguments once it has decided to die or to run: wait for
        // that record, then briefly for an exit.
        host.survives = [this](platform::Child& child, std::chrono::milliseconds limit) {
            size_t started = 0;
            {
                std::lock_guard lock(mutex_);
                waits.push_back(limit);
                started = ++spawned_;
            }
            for (int i = 0; i < 1000 && qemu_runs().size() < started; ++i) std::this_thread::sleep_for(10ms);
            auto ended = child.wait_for(200ms);
            return ended && !ended->has_value();
        };
        host.detach = [this](std::function<void()> task) {
            std::lock_guard lock(mutex_);
            tasks_.emplace_back(std::move(task));
        };
    }
    void TearDown() override {
        sandbox::stop_vm();
        finish_tasks();
        sandbox::set_qemu_source(std::nullopt);
        unsetenv("KESTRUN_QEMU_SYSTEM_PATH");
        ScratchEnv::TearDown();
    }

public:
    void install_fake_runtime() {
        fs::create_directories(sandbox::qemu_exe_path().parent_path());
        fs::create_directories(sandbox::qemu_share_dir());
        fs::create_symlink(fake_program("fake_qemu"), sandbox::qemu_exe_path());
        write_text(sandbox::vm_image_path(), "qcow2");
    }
    void finish_tasks() {
        std::vector<std::thread> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t.join();
    }
    // The argument lists the fake was started with, one per start.
    std::vector<std::vector<std::string>> qemu_runs() const {
        std::vector<std::vector<std::string>> runs(1);
        std::istringstream lines(slurp(root / "qemu-args"));
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") runs.emplace_back();
            else runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }
    // What the fake's channel port received (it writes once the sender has closed).
    std::string received() const {
        for (int i = 0; i < 100 && slurp(root / "qemu-received").empty(); ++i) std::this_thread::sleep_for(10ms);
        return slurp(root / "qemu-received");
    }
    std::string debug_log() const { return slurp(*log_folder() / kDebugLogName); }
    std::vector<std::chrono::milliseconds> recorded_waits() {
        std::lock_guard lock(mutex_);
        return waits;
    }
    // Whether the process ends within a second (a kill is not instant).
    static bool ends_soon(uint32_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (!platform::process_run(static_cast<platform::ProcessId>(pid))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    sandbox::VmHost host;
    bool kvm = false;
    uint64_t now = 1'700'000'000;
    std::chrono::milliseconds pause = 300ms;

private:
    std::mutex mutex_;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::thread> tasks_;
    size_t spawned_ = 0;
};

}  // namespace kestrun::testing
