// Listeners of a TCP port and the trees ended by id, on every system: the listener is the
// helper child_helper with a child of its own. The /proc/net table reader and the
// system's own first process: port_owners_linux_test.cpp, port_owners_windows_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "support/loopback_listener.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "platform/vm_host.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ends_soon;
using testing::published;

// The helper listening on a free loopback port, with a child of its own that does not
// hold the listening socket.
class PortOwnersTest : public testing::ScratchEnv {
protected:
    Child listener;
    uint16_t port = 0;
    // Zero means not started: TearDown skips an id that is still 0, so a test that ends before
    // start_listener has filled these in kills nothing.
    ProcessId pid = 0, listeners_child = 0;

    void start_listener() {
        const auto ready = root / "listening";
        const auto child = root / "child";
        auto started = spawn(testing::helper_command(
            "child_helper", {"grandchild", child.string(), "listen", ready.string(), "sleep"}));
        ASSERT_TRUE(started) << started.error();
        listener = std::move(*started);
        // The ready file holds the port, then the listener's own id. If the text is empty or no
        // number, port stays 0 and the next check fails.
        std::istringstream(published(ready)) >> port >> pid;
        ASSERT_GT(port, 0) << "the listener did not start";
        ASSERT_EQ(pid, listener.pid());
        listeners_child = std::stoll(published(child));
    }

    // The listener's tree goes first. Its child is then looked up by its own id, since a test may
    // have ended the listener already and left the child behind. The kill's result is dropped
    // because the child can exit between the check and the call.
    void TearDown() override {
        if (listener.pid() > 0) listener.kill_tree();
        if (listeners_child > 0 && testing::running(listeners_child)) (void)kill_process_tree(listeners_child);
        ScratchEnv::TearDown();
    }
};

TEST_F(PortOwnersTest, TheOwnerOfAListenerIsFound) {
    if (testing::running_under_wine())
        GTEST_SKIP() << "needs a real Windows: Wine reports owner 0 for every listener in the TCP table";
    start_listener();
    auto owners = listening_owners(port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_EQ(*owners, std::vector<ProcessId>{pid}) << "the listener, not its child";
}

TEST_F(PortOwnersTest, AListenerIsEndedWithItsTreeAndThePortFreed) {
    start_listener();
    // Shows that the port answers while the listener lives, so the refusal at the end can be put
    // down to the kill.
    EXPECT_TRUE(loopback_port_answers(port, 1000ms));
    ASSERT_TRUE(listening_owners(port)) << "the TCP tables can be read";

    ASSERT_TRUE(kill_process_tree(pid));
    auto ended = listener.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->describe(), testing::killed_status().describe());
    // The wait above covers the listener alone; its child is not ours to wait for, so its end is
    // watched by id.
    EXPECT_TRUE(ends_soon(listeners_child)) << "the listener's child survived";
    auto after = listening_owners(port);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(loopback_port_answers(port, 200ms));
}

TEST(ListeningOwners, NeverNameThisProcess) {
    auto listener = kestrun::testing::LoopbackListener::open();
    ASSERT_TRUE(listener) << listener.error();
    const uint16_t port = listener->port();

    EXPECT_TRUE(loopback_port_answers(port, 1000ms));
    // Takes the probe's connection off the queue; otherwise the accept after the send would return
    // that one instead of the one carrying "hello".
    EXPECT_TRUE(listener->accept()) << "the probe's connection";
    auto owners = listening_owners(port);
    ASSERT_TRUE(owners) << owners.error();
    // The port has a listener, but it is this process: the answer is an empty list, not an error.
    EXPECT_TRUE(owners->empty());

    // One short message reaches the listener whole.
    EXPECT_EQ(send_to_loopback(port, "hello").outcome, SendOutcome::Sent);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted) << accepted.error();
    std::string received;
    // The size is tested before receiving, so the loop stops at 5 bytes without waiting for more;
    // an empty piece ends it early.
    for (std::string piece; received.size() < 5 && !(piece = accepted->receive()).empty();) received += piece;
    EXPECT_EQ(received, "hello");
    listener->stop();
    EXPECT_EQ(send_to_loopback(port, "x").outcome, SendOutcome::ConnectFailed);
}

TEST(KillProcessTree, RefusesThisProcessAndIdsOfNoProcess) {
    // To POSIX kill, 0 means the caller's own process group and -5 the group 5, so neither may get
    // through as a process id.
    for (ProcessId pid : {current_process_id(), ProcessId{0}, ProcessId{-5}}) {
        auto killed = kill_process_tree(pid);
        ASSERT_FALSE(killed) << pid;
        EXPECT_EQ(killed.error(), os_error_text(EPERM)) << pid;
    }
}

}  // namespace
}  // namespace kestrun::platform
