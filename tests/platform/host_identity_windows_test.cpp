/*
 * Compares the platform layer's process id and host name with what Win32 and Winsock answer
 * directly, and probes ids that no process has.
 */
#include <gtest/gtest.h>
#include <winsock2.h>

#include "platform/host_identity.h"
#include "platform/process_id.h"

namespace kestrun::platform {
namespace {

TEST(HostIdentityWindows, ProcessIdIsOurs) { EXPECT_EQ(current_process_id(), ::GetCurrentProcessId()); }

TEST(HostIdentityWindows, HostNameIsTheNetworkNameWithoutTheDomain) {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    char buffer[256] = {};
    // One byte of the zeroed buffer is held back, so the name ends in a NUL whatever the call
    // writes.
    ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
    ::WSACleanup();
    const std::string full(buffer);
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(host_name(), full.substr(0, full.find('.')));
}

TEST(HostIdentityWindows, OnlyRunningProcessesExist) {
    EXPECT_TRUE(process_exists(current_process_id()));
    for (ProcessId pid : {ProcessId{0}, ProcessId{-1}, ProcessId{0x7ffffff0}, ProcessId{1} << 40})
        EXPECT_FALSE(process_exists(pid)) << pid;
}

}  // namespace
}  // namespace kestrun::platform
