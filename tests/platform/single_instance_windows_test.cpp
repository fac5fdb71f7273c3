// One holder per lock folder on Windows beside single_instance_test.cpp: the channel is a
// named pipe.
#include <gtest/gtest.h>

#include "platform/single_instance.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;

class InstanceLockWindowsTest : public kestrun::testing::ScratchEnv {};

// The channel is a named pipe on Windows (a socket file on Linux).
TEST_F(InstanceLockWindowsTest, TheChannelIsANamedPipe) {
    auto dir = make_private_folder(root / "kestrun-panel-test");
    ASSERT_TRUE(dir) << dir.error();
    auto holder = InstanceLock::open(*dir);
    ASSERT_TRUE(holder) << holder.error();
    ASSERT_TRUE((*holder)->try_take());
    ASSERT_TRUE((*holder)->listen());
    EXPECT_EQ((*holder)->socket_path().string().rfind("\\\\.\\pipe\\KestrunPanel.SingleInstance.", 0), 0u);
}

}  // namespace
}  // namespace kestrun::platform
