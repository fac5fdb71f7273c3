// The QEMU sandbox's commands through the panel's loopback transport (nothing installed,
// so no QEMU starts and nothing waits).
#include "platform/vm_host.h"
#include "sandbox/qemu_fixture.h"
#include "support/loopback_panel.h"

namespace kestrun::sandbox {
namespace {

class QemuLoopback : public testing::QemuEnv {};

TEST_F(QemuLoopback, CommandsAnswerThroughTheTransport) {
    // The commands run with the machine's own detection, as the panel is not given the fixture's
    // host. The expected text therefore depends on whether /dev/kvm opens here; a fixed "tcg"
    // would fail on a machine with KVM.
    const std::string accel = platform::device_opens_read_write("/dev/kvm") ? R"("kvm","accel_available":true)"
                                                                            : R"("tcg","accel_available":false)";
    // Both names have three letters, so five characters are the name with its quotes. The status
    // reply has no accel_available member, hence the cut.
    const std::string status_accel = accel.substr(0, 5);
    setenv("KESTRUN_QEMU_RUNTIME_SHA256", "", 1);
    // Bodies are compared as text, so the order of members counts. Stopping and uninstalling
    // succeed even though there is nothing to stop or remove.
    const struct {
        std::string cmd;
        json args;
        std::string body;
    } cases[] = {
        {"check_qemu_installed", json::object(),
         R"({"ok":true,"value":{"qemu_installed":false,"vm_image_installed":false,"qemu_version":null,"image_version":null,"accel":)" +
             accel +
             R"(,"missing_digests":[{"file":"qemu-9.2.0-win-x64.zip","setting":"KESTRUN_QEMU_RUNTIME_SHA256"},)"
             R"({"file":"kestrun-vm-1.0.0-x86_64.qcow2","setting":"KESTRUN_QEMU_IMAGE_SHA256"}]}})"},
        {"get_qemu_vm_status", json::object(),
         R"({"ok":true,"value":{"running":false,"pid":null,"port":18789,"accel":)" + status_accel +
             R"(,"uptime_secs":null}})"},
        {"start_qemu_vm", {{"port", 28789}},
         R"({"ok":false,"error":"QEMU not installed. Please install sandbox runtime first."})"},
        {"install_qemu_runtime", {{"useChinaMirror", true}},
         R"({"ok":false,"error":"No valid SHA-256 digest is configured for qemu-9.2.0-win-x64.zip; refusing to install it"})"},
        {"stop_qemu_vm", json::object(), R"({"ok":true,"value":null})"},
        {"uninstall_qemu", json::object(), R"({"ok":true,"value":null})"},
    };
    testing::LoopbackPanel panel;
    for (const auto& c : cases) {
        // Names the command in a failure message, since a body such as the one with a null value
        // fits two rows.
        SCOPED_TRACE(c.cmd);
        auto reply = panel.post(c.cmd, c.args);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, c.body);
    }
    unsetenv("KESTRUN_QEMU_RUNTIME_SHA256");
}

}  // namespace
}  // namespace kestrun::sandbox
