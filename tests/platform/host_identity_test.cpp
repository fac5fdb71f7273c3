// The host's name and the ids of processes, on every system.
#include <gtest/gtest.h>

#include "platform/host_identity.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

class HostIdentity : public testing::ScratchEnv {};

// A child's own id is the one its start answered.
TEST_F(HostIdentity, ProcessIdIsOurs) {
    const auto file = root / "pid";
    auto child = spawn(testing::helper_command("child_helper", {"pid", file.string()}));
    ASSERT_TRUE(child) << child.error();
    const ProcessId pid = child->pid();
    EXPECT_TRUE(child->wait().success());
    EXPECT_EQ(testing::slurp(file), std::to_string(pid));
}

TEST(HostIdentityName, HostNameLeavesOutTheDomain) {
    const std::string full = testing::full_host_name();
    auto name = host_name();
    if (full.empty() || full.starts_with('.')) {
        EXPECT_EQ(name, std::nullopt);
    } else {
        EXPECT_EQ(name, full.substr(0, full.find('.')));
    }
}

TEST(HostIdentityName, OnlyRunningProcessesExist) {
    EXPECT_TRUE(process_exists(current_process_id()));
    for (ProcessId pid : {ProcessId{0}, ProcessId{-1}, ProcessId{0x7ffffff0}, ProcessId{1} << 40})
        EXPECT_FALSE(process_exists(pid)) << pid;
}

}  // namespace
}  // namespace kestrun::platform
