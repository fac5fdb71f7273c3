// Listeners of a port from the system's TCP tables, and trees ended by id on Windows.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/vm_host.h"
#include "platform/windows/system.h"
#include "process_watch.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ends_soon;
using testing::running;
using testing::slurp;

std::string wait_for_text(const fs::path& file) {
    for (int i = 0; i < 1000 && slurp(file).empty(); ++i) std::this_thread::sleep_for(10ms);
    return slurp(file);
}

// The helper listening on a free loopback port, with a child of its own.
class PortOwnersWindowsTest : public testing::ScratchEnv {
protected:
    Child listener;
    uint16_t port = 0;
    ProcessId pid = 0, grandchild = 0;

    void start_listener() {
        const auto ready = root / "listening";
        Command command;
        command.program = testing::fake_program("child_helper").string();
        command.args = {"listen", ready.string(), "grandchild", (root / "child").string(), "sleep"};
        auto started = spawn(command);
        ASSERT_TRUE(started) << started.error();
        listener = std::move(*started);
        std::istringstream(wait_for_text(ready)) >> port >> pid;
        ASSERT_GT(port, 0);
        grandchild = std::stoll(wait_for_text(root / "child"));
    }

    void TearDown() override {
        listener.kill_tree();
        ScratchEnv::TearDown();
    }
};

TEST_F(PortOwnersWindowsTest, TheOwnerOfAListenerIsFound) {
    if (windows::running_under_wine())
        GTEST_SKIP() << "needs a real Windows: Wine reports owner 0 for every listener in the TCP table";
    start_listener();
    auto owners = listening_owners(port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_EQ(*owners, std::vector<ProcessId>{pid});
}

TEST_F(PortOwnersWindowsTest, AListenerIsEndedWithItsTreeAndThePortFreed) {
    start_listener();
    EXPECT_TRUE(loopback_port_answers(port, 1000ms));
    ASSERT_TRUE(listening_owners(port)) << "the TCP tables can be read";

    ASSERT_TRUE(kill_process_tree(pid));
    auto ended = listener.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_TRUE(ends_soon(grandchild)) << "the listener's child survived";
    EXPECT_FALSE(loopback_port_answers(port, 200ms));
}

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
    const ProcessId grandchild = std::stoll(wait_for_text(id_file));

    ASSERT_TRUE(kill_process_tree(started.dwProcessId));
    EXPECT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST(KillProcessTree, RefusesThisProcessAndTheSystemsOwn) {
    for (ProcessId pid : {current_process_id(), ProcessId{0}, ProcessId{4}, ProcessId{-5}}) {
        auto killed = kill_process_tree(pid);
        ASSERT_FALSE(killed) << pid;
        EXPECT_EQ(killed.error(), windows::error_text(ERROR_ACCESS_DENIED)) << pid;
    }
}

TEST(ListeningOwners, NeverNameThisProcess) {
    auto port = free_loopback_port();
    ASSERT_TRUE(port) << port.error();
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(*port);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    EXPECT_TRUE(loopback_port_answers(*port, 1000ms));
    ::closesocket(::accept(listener, nullptr, nullptr));  // the probe's connection
    auto owners = listening_owners(*port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_TRUE(owners->empty());

    // One short message reaches the listener whole.
    EXPECT_EQ(send_to_loopback(*port, "hello").outcome, SendOutcome::Sent);
    SOCKET accepted = ::accept(listener, nullptr, nullptr);
    char buffer[16] = {};
    EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ::closesocket(accepted);
    ::closesocket(listener);
    EXPECT_EQ(send_to_loopback(*port, "x").outcome, SendOutcome::ConnectFailed);
}

}  // namespace
}  // namespace kestrun::platform
