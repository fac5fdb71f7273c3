/*
 * Checks where the sandbox keeps its files and how it reads them back: the state files, the
 * manifest and the paths themselves. The tests put text into a file by hand, call the function
 * that reads it and compare the result, so odd or damaged content is as easy to try as good
 * content. Installation status joins three sources, and its test changes them one at a time to
 * show which member follows which source. No machine is started here.
 */
#include <gtest/gtest.h>

#include "sandbox/qemu/channel.h"
#include "sandbox/qemu_fixture.h"

namespace kestrun::sandbox {
namespace {

using testing::slurp;
using testing::write_text;

class QemuLayout : public testing::QemuEnv {};

TEST_F(QemuLayout, StateFilesReadAsOneUnsignedNumber) {
    // 4294967295 is the largest uint32_t and is accepted; one more overflows and reads as no pid.
    // One leading plus and whitespace around the number are tolerated, but the whole text must be
    // the number, so "42a" does not read as 42.
    const struct {
        const char* text;
        std::optional<uint32_t> pid;
    } cases[] = {{" 4242\r\n", 4242}, {"+4242", 4242}, {"4294967295", 4294967295u}, {"", std::nullopt},
                 {"-4242", std::nullopt}, {"42a", std::nullopt}, {"4294967296", std::nullopt},
                 {"++4242", std::nullopt}, {"42 42", std::nullopt}};
    fs::create_directories(vm_state_dir());
    for (const auto& c : cases) {
        write_text(vm_pid_path(), c.text);
        EXPECT_EQ(read_vm_pid(), c.pid) << "'" << c.text << "'";
    }
    fs::remove(vm_pid_path());
    EXPECT_EQ(read_vm_pid(), std::nullopt);
}

TEST_F(QemuLayout, UptimeCountsFromTheStartFile) {
    // Without a start file there is no uptime, which is not the same as an uptime of zero.
    EXPECT_EQ(vm_uptime(1000), std::nullopt);
    fs::create_directories(vm_state_dir());
    write_text(vm_start_path(), "990");
    EXPECT_EQ(vm_uptime(1000), 10u);
    // 980 lies ten seconds before the recorded 990, and the result is held at 0 instead of going
    // below it.
    EXPECT_EQ(vm_uptime(980), 0u);  // a start in the future
}

TEST_F(QemuLayout, ManifestWriteKeepsOtherMembersAndReplacesNonObjects) {
    fs::create_directories(qemu_dir());
    write_text(qemu_manifest_path(), R"({"qemu_version":"9.1.0","extra":[1]})");
    // An absent argument leaves its member alone: only image_version is given, so qemu_version
    // must survive from the file.
    write_qemu_manifest(std::nullopt, "1.0.0");
    auto manifest = read_qemu_manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["qemu_version"], "9.1.0");
    EXPECT_EQ((*manifest)["image_version"], "1.0.0");
    EXPECT_EQ((*manifest)["extra"], json::array({1}));
    EXPECT_EQ((*manifest)["updated_at"].get<std::string>().size(), 19u);
    EXPECT_NE(slurp(qemu_manifest_path()).back(), '\n');
    // JSON that is no object and text that is no JSON are treated alike: the old content is
    // dropped and a new object begun.
    for (const char* before : {"[1,2]", "not json"}) {
        write_text(qemu_manifest_path(), before);
        write_qemu_manifest("9.2.0", std::nullopt);
        manifest = read_qemu_manifest();
        ASSERT_TRUE(manifest && manifest->is_object()) << before;
        EXPECT_EQ(manifest->size(), 2u) << before;
        EXPECT_EQ((*manifest)["qemu_version"], "9.2.0");
    }
}

// Presence is judged by the files, the versions by the manifest, the accelerator by the probe.
TEST_F(QemuLayout, InstallCheckReportsFilesVersionsAndDetection) {
    EXPECT_EQ(check_qemu_installed(host).to_json().dump(),
              R"({"qemu_installed":false,"vm_image_installed":false,"qemu_version":null,"image_version":null,)"
              R"("accel":"tcg","accel_available":false})");
    fs::create_directories(qemu_dir());
    write_text(qemu_manifest_path(), R"({"qemu_version":9,"image_version":"1.0.0"})");
    EXPECT_FALSE(check_qemu_installed(host).qemu_installed) << "the manifest alone is no runtime";
    install_fake_runtime();
    fs::remove(qemu_manifest_path());
    kvm = true;
    EXPECT_EQ(check_qemu_installed(host).to_json().dump(),
              R"({"qemu_installed":true,"vm_image_installed":true,"qemu_version":null,"image_version":null,)"
              R"("accel":"kvm","accel_available":true})");
    // A version that is a number reads as absent, without spoiling the string beside it.
    write_text(qemu_manifest_path(), R"({"qemu_version":9,"image_version":"1.0.0"})");
    const auto status = check_qemu_installed(host);
    EXPECT_EQ(status.qemu_version, std::nullopt);
    EXPECT_EQ(status.image_version, "1.0.0");
    // The probe answered no at first and yes later, so both lines must be there.
    const auto log = debug_log();
    EXPECT_NE(log.find("KVM acceleration detected"), std::string::npos);
    EXPECT_NE(log.find("KVM not available, falling back to TCG"), std::string::npos);
}

TEST_F(QemuLayout, PathsFollowTheInstallRootAndTheProfile) {
    EXPECT_EQ(qemu_exe_path(), data_home() / "Kestrun/qemu/bin/qemu-system-x86_64.exe");
    EXPECT_EQ(vm_image_path(), data_home() / "Kestrun/qemu/images/kestrun-vm-1.0.0-x86_64.qcow2");
    // The variable moves the configuration but not the pid file, which stays under the home
    // folder.
    setenv("DRUMVALE_STATE_DIR", (root / "elsewhere").c_str(), 1);
    EXPECT_EQ(vm_pid_path(), home() / ".drumvale/.qemu-vm-pid");
    EXPECT_EQ(vm_config_path(), root / "elsewhere/drumvale.json") << "the guest gets the gateway's configuration";
    EXPECT_EQ(qemu_log_path().filename(), "kestrun-qemu.log");
    EXPECT_EQ(qemu_log_path().parent_path(), panel_temp());
}

}  // namespace
}  // namespace kestrun::sandbox
