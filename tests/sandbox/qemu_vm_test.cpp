/*
 * Takes the virtual machine through its life with a fake QEMU: arguments, start, choice of
 * accelerator, hand-over of the configuration, status, stop and removal. start_vm looks for the
 * executable and the disk image, tries Kvm if the probe allows it and then Tcg, and records the
 * pid, the start time and the channel's port in files. vm_status and stop_vm work from those files
 * later, so tests also forge or delete them. The configuration is sent in the background, so
 * finish_tasks must come before a look at what arrived. The fixture supplies the clock and records
 * the waits.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <future>

#include "platform/process.h"
#include "sandbox/qemu/channel.h"
#include "sandbox/qemu_fixture.h"

namespace kestrun::sandbox {
namespace {

using testing::QemuEnv;
using testing::write_text;
using namespace std::chrono_literals;

class QemuVm : public QemuEnv {};

TEST_F(QemuVm, ArgumentsFollowTheFixedOrderPerAccelerator) {
    const auto share = qemu_share_dir().string(), log = "file:" + qemu_log_path().string();
    const auto drive = "file=" + vm_image_path().string() + ",format=qcow2,if=virtio";
    write_text(vm_config_path(), "{}");
    // With a configuration file and a channel port other than 0, all optional parts appear.
    // -snapshot sends the guest's writes to a temporary file, so the installed image stays
    // unchanged. With server=on,wait=off QEMU listens on the channel's port and boots without
    // waiting for a client.
    EXPECT_EQ(qemu_args(18789, Accelerator::Kvm, 4242),
              (std::vector<std::string>{"-L", share, "-snapshot", "-display", "none", "-serial", log, "-monitor", "none",
                                        "-m", "2G", "-smp", "2", "-accel", "kvm", "-drive", drive, "-fw_cfg",
                                        "name=opt/drumvale.json,file=" + vm_config_path().string(), "-netdev",
                                        "user,id=net0,hostfwd=tcp:127.0.0.1:18789-:18789", "-device",
                                        "virtio-net-pci,netdev=net0", "-device", "virtio-serial-pci", "-chardev",
                                        "socket,id=ipc,host=127.0.0.1,port=4242,server=on,wait=off", "-device",
                                        "virtserialport,chardev=ipc,name=ipc.0"}));
    fs::remove(vm_config_path());
    // A missing configuration drops -fw_cfg, and channel port 0 drops the serial devices with
    // their chardev. Tcg adds a -cpu option. Only the host's side of the forwarding follows the
    // port asked for; the guest's stays 18789.
    EXPECT_EQ(qemu_args(28789, Accelerator::Tcg, 0),
              (std::vector<std::string>{"-L", share, "-snapshot", "-display", "none", "-serial", log, "-monitor", "none",
                                        "-m", "2G", "-smp", "2", "-accel", "tcg,thread=multi", "-cpu", "max", "-drive",
                                        drive, "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:28789-:18789", "-device",
                                        "virtio-net-pci,netdev=net0"}));
}

TEST_F(QemuVm, MissingPiecesAreReportedExecutableFirst) {
    EXPECT_EQ(start_vm(std::nullopt, host).error(), "QEMU not installed. Please install sandbox runtime first.");
    install_fake_runtime();
    // The fake runtime brings an image along; without it only the executable is left, so the
    // second check is reached.
    fs::remove(vm_image_path());
    EXPECT_EQ(start_vm(std::nullopt, host).error(), "VM image not installed. Please install sandbox runtime first.");
    EXPECT_TRUE(qemu_runs().empty());
}

// A surviving start records the three state files and hands the configuration over.
TEST_F(QemuVm, SurvivingStartRecordsStateAndSendsTheConfiguration) {
    install_fake_runtime();
    write_text(vm_config_path(), "{\"a\":1}\n");
    auto started = start_vm(28789, host);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->to_json().dump(),
              fmt::format(R"({{"running":true,"pid":{},"port":28789,"accel":"tcg","uptime_secs":0}})", *started->pid));
    EXPECT_EQ(read_vm_pid(), started->pid);
    // The start is recorded from the fixture's clock, which makes the text predictable and the
    // uptime above 0.
    EXPECT_EQ(testing::slurp(vm_start_path()), "1700000000");
    const auto ipc = read_state_number(vm_ipc_port_path(), UINT16_MAX);
    ASSERT_TRUE(ipc);
    finish_tasks();
    // The file's text travels as a JSON string with its quotes and newline escaped; the one real
    // newline ends the message.
    EXPECT_EQ(received(), R"({"data":"{\"a\":1}\n","type":"config"})" "\n");
    EXPECT_EQ(received().size(), 39u);
    EXPECT_NE(debug_log().find("IPC: Config sent (39 bytes) on attempt 1"), std::string::npos);
    // The Tcg liveness wait, then the channel's first pause.
    EXPECT_EQ(recorded_waits(), (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
    const auto runs = qemu_runs();
    ASSERT_EQ(runs.size(), 1u);
    // The channel's port is chosen during the start, so the expected arguments are built with the
    // number read back from its file.
    EXPECT_EQ(runs[0], qemu_args(28789, Accelerator::Tcg, static_cast<uint16_t>(*ipc)));
    EXPECT_EQ(fs::status(qemu_log_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(QemuVm, HardwareCandidateThatDiesFallsBackToTcg) {
    install_fake_runtime();
    kvm = true;
    // Makes the fake exit when it is started with kvm, so the Tcg candidate after it survives.
    setenv("FAKE_QEMU_DIE", "kvm", 1);
    auto started = start_vm(std::nullopt, host);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->accel, Accelerator::Tcg);
    EXPECT_EQ(started->port, 18789);
    const auto runs = qemu_runs();
    ASSERT_EQ(runs.size(), 2u);
    // Word 14 is the value after -accel, which stands at 13. The words before it are the same for
    // both accelerators, so one index serves both runs.
    EXPECT_EQ(runs[0][14], "kvm");
    EXPECT_EQ(runs[1][14], "tcg,thread=multi");
    // Kvm is watched for 5 seconds and Tcg for 2. The number of waits is not compared, as the
    // channel's pauses may follow in the background.
    EXPECT_EQ(recorded_waits().at(0), 5000ms);
    EXPECT_EQ(recorded_waits().at(1), 2000ms);
    const auto log = debug_log();
    for (const char* line : {"Trying Kvm acceleration...", "Kvm failed — QEMU exited within 5s, trying next",
                             "Trying Tcg acceleration...", "accel=Tcg"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(QemuVm, EveryCandidateDyingAnswersTheLastLogLine) {
    install_fake_runtime();
    kvm = true;
    setenv("FAKE_QEMU_DIE", "always", 1);
    auto started = start_vm(std::nullopt, host);
    ASSERT_FALSE(started);
    // Only the last candidate's failure is reported: 2s is Tcg's wait, not the 5s of Kvm before
    // it.
    EXPECT_EQ(started.error(),
              "Failed to start QEMU: QEMU exited within 2s: qemu-system-x86_64: -accel tcg,thread=multi: failed to initialize");
    EXPECT_FALSE(read_vm_pid());
    EXPECT_EQ(qemu_runs().size(), 2u);
}

TEST_F(QemuVm, RunningMachineIsReportedNotStartedAgain) {
    install_fake_runtime();
    auto first = start_vm(std::nullopt, host);
    ASSERT_TRUE(first) << first.error();
    now += 42;
    kvm = true;  // the status reports today's detection, not the accelerator in use
    // Nothing is started for port 28000, though the reply carries it: the pid is still the first
    // one, and the 42 seconds count from the first start.
    auto again = start_vm(28000, host);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->to_json().dump(),
              fmt::format(R"({{"running":true,"pid":{},"port":28000,"accel":"kvm","uptime_secs":42}})", *first->pid));
    EXPECT_EQ(vm_status(host).to_json().dump(),
              fmt::format(R"({{"running":true,"pid":{},"port":18789,"accel":"kvm","uptime_secs":42}})", *first->pid));
    EXPECT_EQ(qemu_runs().size(), 1u);
    stop_vm();
    // The pid comes from the first reply, because stop_vm deletes the file that held it.
    EXPECT_TRUE(ends_soon(*first->pid));
    EXPECT_FALSE(fs::exists(vm_pid_path()));
    EXPECT_FALSE(fs::exists(vm_start_path()));
}

TEST_F(QemuVm, ConcurrentStartsRunOneQemu) {
    install_fake_runtime();
    // launch::async puts each call on a thread of its own. The default policy may delay both until
    // get(), where they would run one after the other and never meet. Whichever call comes second
    // must find the first one's machine, so looking for one and starting one have to act as a
    // single step.
    auto a = std::async(std::launch::async, [&] { return start_vm(std::nullopt, host); });
    auto b = std::async(std::launch::async, [&] { return start_vm(std::nullopt, host); });
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->pid, rb->pid);
    EXPECT_EQ(qemu_runs().size(), 1u);
}

// A recorded id that names another live program is never the sandbox: it is not
// reported, not killed, and a start replaces the record.
TEST_F(QemuVm, UnrelatedLiveProcessIsNeverTakenForTheSandbox) {
    install_fake_runtime();
    // A real process that is alive but is not QEMU, so a check for a living pid alone would be
    // fooled.
    platform::Command sleeper;
    sleeper.program = "sleep";
    sleeper.arg("30");
    auto other = platform::spawn(sleeper);
    ASSERT_TRUE(other) << other.error();
    const auto pid = static_cast<uint32_t>(other->pid());
    // vm_status deletes a record that does not name the sandbox, so the files are written anew
    // before each step.
    auto record = [&] {
        fs::create_directories(vm_state_dir());
        write_text(vm_pid_path(), std::to_string(pid));
        write_text(vm_start_path(), "1");
        write_text(vm_ipc_port_path(), "4242");
    };
    record();
    EXPECT_FALSE(vm_status(host).running);
    EXPECT_FALSE(fs::exists(vm_pid_path()) || fs::exists(vm_start_path()) || fs::exists(vm_ipc_port_path()));
    record();
    stop_vm();
    record();
    auto started = start_vm(std::nullopt, host);
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(started->pid, pid);
    // Looked at once, after status, stop and start have each met the record, so it covers all
    // three.
    EXPECT_TRUE(platform::process_run(other->pid())) << "an unrelated process was killed";
    other->kill_tree();
}

TEST_F(QemuVm, StopWithoutRecordClearsLeftoversAndUninstallRemovesTheRuntime) {
    install_fake_runtime();
    fs::create_directories(vm_state_dir());
    write_text(vm_start_path(), "5");
    write_text(vm_ipc_port_path(), "4242");
    // There is no pid to stop, yet the other two files must go, or they would outlive their
    // machine.
    stop_vm();
    EXPECT_FALSE(fs::exists(vm_start_path()) || fs::exists(vm_ipc_port_path()));
    EXPECT_TRUE(uninstall_qemu());
    EXPECT_FALSE(fs::exists(qemu_dir()));
    // The folder is already gone, and removing it again still counts as success.
    EXPECT_TRUE(uninstall_qemu());
}

TEST(QemuChannel, MessageIsOneCompactLine) {
    // Two quotes and the newline take two bytes each when escaped, so 8 bytes become 11, and the
    // 28 of an empty message make 39.
    EXPECT_EQ(vm_config_message("{\"a\":1}\n").size(), 39u);
    EXPECT_EQ(vm_config_message(""), "{\"data\":\"\",\"type\":\"config\"}\n");
    EXPECT_EQ(vm_config_message("").size(), 28u);
}

// A port taken by another program gets nothing, even though it accepts connections.
TEST_F(QemuVm, SquattedChannelPortGetsNothing) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough: the system completes connections by itself, so a client would get
    // through without an accept here.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const auto port = ntohs(address.sin_port);
    // A configuration must exist, or sending would end at reading it and never reach the port's
    // owner.
    write_text(vm_config_path(), "{\"token\":\"secret\"}");
    pause = 1ms;
    // The port is held by this test and not by process 999999, so the owner's check must refuse it
    // before anything is written.
    send_vm_config(port, 999999, host);
    EXPECT_NE(debug_log().find(fmt::format("IPC: Port {} is not held by QEMU PID 999999, config not sent", port)),
              std::string::npos);
    ::close(fd);
}

TEST_F(QemuVm, MissingConfigurationSendsNothing) {
    pause = 1ms;
    // Port 1 and pid 1 are never used: the configuration is read before the first pause, which is
    // why no wait is recorded.
    send_vm_config(1, 1, host);
    EXPECT_NE(debug_log().find("IPC: Cannot read config: "), std::string::npos);
    EXPECT_TRUE(recorded_waits().empty());
}

}  // namespace
}  // namespace kestrun::sandbox
