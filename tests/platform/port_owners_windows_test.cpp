// Trees ended by id on Windows beside port_owners_test.cpp: a tree outside our jobs, and
// the system's own process.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/port_owners.h"
#include "platform/windows/system.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using testing::ends_soon;
using testing::published;

class PortOwnersWindowsTest : public testing::ScratchEnv {};

// Windows ends a child of ours through its job; a tree no job of ours holds is found
// through the parent links of a process snapshot instead.
TEST_F(PortOwnersWindowsTest, ATreeNotStartedByUsIsFoundThroughItsParentLinks) {
    // Started by CreateProcessW directly, so no job of ours holds it.
    const auto id_file = root / "child";
    std::wstring line = L"\"" + testing::fake_program("child_helper").wstring() + L"\" grandchild \"" +
                        id_file.wstring() + L"\" sleep";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                                 &info, &started));
    windows::UniqueHandle process(started.hProcess);
    windows::UniqueHandle thread(started.hThread);
    const ProcessId grandchild = std::stoll(published(id_file));

    ASSERT_TRUE(kill_process_tree(started.dwProcessId));
    EXPECT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

// The system's own process is System (4) on Windows; Linux's first is init (1).
TEST(KillProcessTree, RefusesTheSystemsOwn) {
    auto killed = kill_process_tree(4);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), windows::error_text(ERROR_ACCESS_DENIED));
}

}  // namespace
}  // namespace kestrun::platform
