#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/host_identity.h"
#include "platform/process_id.h"

namespace kestrun::platform {
namespace {

TEST(HostIdentity, ProcessIdIsOurs) { EXPECT_EQ(current_process_id(), ::getpid()); }

TEST(HostIdentity, HostNameLeavesOutTheDomain) {
    char buffer[256] = {};
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    std::string full(buffer);
    auto name = host_name();
    if (full.empty() || full.starts_with('.')) {
        EXPECT_EQ(name, std::nullopt);
    } else {
        EXPECT_EQ(name, full.substr(0, full.find('.')));
    }
}

}  // namespace
}  // namespace kestrun::platform
