// The real QEMU (Debian's qemu-system-x86 and qemu-utils) started, reached and stopped
// through the sandbox code: the system's QEMU, a home folder whose name holds a comma, the
// disk a blank 64 MiB qcow2. Skipped where QEMU is not installed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/port_owners.h"
#include "platform/vm_host.h"
#include "sandbox/qemu/channel.h"
#include "sandbox/qemu_fixture.h"

namespace kestrun::sandbox {
namespace {

using namespace std::chrono_literals;
constexpr const char* kSystemQemu = "/usr/bin/qemu-system-x86_64";
constexpr const char* kQemuImg = "/usr/bin/qemu-img";

class QemuSmoke : public testing::QemuEnv {};

// Polls until the port answers or the limit has passed. The deadline is looked at only between
// tries, so the call can run over by about one try and one sleep. The steady clock keeps a change
// of the system time from stretching or cutting the wait.
bool accepts_within(uint16_t port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (platform::loopback_port_answers(port, 200ms)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(QemuSmoke, RealQemuStaysUpTakesTheConfigurationAndStops) {
    if (!fs::exists(kSystemQemu) || !fs::exists(kQemuImg)) GTEST_SKIP() << "QEMU is not installed";
    const auto home = root / "home/Smith, John";
    fs::create_directories(home);
    // Both variables must be set before the first path is asked for, because the disk image and
    // the configuration are placed under them.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    set_qemu_source(platform::QemuSource::SystemPackage);
    setenv("KESTRUN_QEMU_SYSTEM_PATH", kSystemQemu, 1);
    ASSERT_EQ(qemu_exe_path(), fs::path(kSystemQemu));
    fs::create_directories(vm_image_path().parent_path());
    platform::Command img;
    img.program = kQemuImg;
    // The path is an argument of its own and not part of an option list, so its comma needs no
    // doubling here.
    img.args = {"create", "-q", "-f", "qcow2", vm_image_path().string(), "64M"};
    auto made = platform::spawn(img);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->wait_captured()->status.success());
    testing::write_text(vm_config_path(), "{\"a\":1}\n");

    // The real probe and the real liveness check, but short: QEMU fails at once or not at all.
    host.kvm_usable = real_vm_host().kvm_usable;
    // Only a wait that worked and brought no exit status counts as survival; a failed wait counts
    // as death. The time asked for is ignored.
    host.survives = [](platform::Child& child, std::chrono::milliseconds) {
        auto ended = child.wait_for(1500ms);
        return ended && !ended->has_value();
    };
    pause = 50ms;
    const auto port = platform::free_loopback_port();
    ASSERT_TRUE(port) << port.error();
    const auto began = std::chrono::steady_clock::now();
    auto started = start_vm(*port, host);
    ASSERT_TRUE(started) << started.error() << "\n" << testing::slurp(qemu_log_path());
    // A blank disk is enough for this: QEMU itself listens on the host's side of the forwarding,
    // with no guest behind it.
    const bool forwarded = accepts_within(*port, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(forwarded) << "the forwarded port never accepted";
    std::cout << fmt::format("[smoke] accel {}: forwarded port accepting {} ms after start_vm\n",
                             accel_json(started->accel), took.count());
    const auto ipc = read_state_number(vm_ipc_port_path(), UINT16_MAX);
    ASSERT_TRUE(ipc);
    // The configuration is sent in the background, so the log is complete only after this, and the
    // machine must not be stopped before it.
    finish_tasks();
    // 39 is the length of the message as sent, not of the 8-byte file. The text ends before the
    // attempt's number, which may vary with a real QEMU.
    EXPECT_NE(debug_log().find("IPC: Config sent (39 bytes) on attempt"), std::string::npos) << debug_log();
    EXPECT_TRUE(vm_status(host).running);
    stop_vm();
    EXPECT_TRUE(ends_soon(*started->pid));
    EXPECT_FALSE(vm_status(host).running);
    EXPECT_FALSE(platform::loopback_port_answers(*port, 200ms));
}

}  // namespace
}  // namespace kestrun::sandbox
