#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/port_owners.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::slurp;

TEST(ListeningSockets, OnlyListenStateWithPortAndInode) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
        "   1: 0100007F:4965 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 5151 1 0 20 4 30 10 -1\n"
        "   2: 00000000:4967 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n"
        "   3: 00000000000000000000000000000000:4965 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 9001 1 0 100 0 0 10 0\n"
        "   4: garbage\n";
    auto sockets = parse_listening_sockets(table);
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].port, 18789);
    EXPECT_EQ(sockets[0].inode, 4242u);
    EXPECT_EQ(sockets[1].port, 18791);
    EXPECT_EQ(sockets[1].inode, 777u);
    EXPECT_EQ(sockets[2].port, 18789);
    EXPECT_EQ(sockets[2].inode, 9001u);
}

// Gone, or a zombie nobody has reaped yet.
bool has_ended(ProcessId pid) {
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

bool ends_soon(ProcessId pid) {
    for (int i = 0; i < 200; ++i) {
        if (has_ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A fake program listening on a free loopback port, with a child of its own.
class PortOwnersTest : public testing::ScratchEnv {
protected:
    Child listener;
    uint16_t port = 0;
    ProcessId listeners_child = -1;

    void start_listener() {
        const auto ready = root / "listening";
        Command command;
        command.program = testing::fake_program("fake_listener").string();
        command.arg(ready.string());
        auto child = spawn(command);
        ASSERT_TRUE(child) << child.error();
        listener = std::move(*child);
        for (int i = 0; i < 500 && slurp(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
        std::istringstream line(slurp(ready));
        ASSERT_TRUE(line >> port >> listeners_child) << "the listener did not start";
    }

    void TearDown() override {
        if (listener.pid() > 0) listener.kill_tree();
        if (listeners_child > 0) ::kill(listeners_child, SIGKILL);
        ScratchEnv::TearDown();
    }
};

TEST_F(PortOwnersTest, OwnersOfAPortAreFoundAndKilledWithTheirTree) {
    start_listener();
    const ProcessId pid = listener.pid();
    auto owners = listening_owners(port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_EQ(*owners, std::vector<ProcessId>{pid});
    EXPECT_TRUE(loopback_port_answers(port, 1000ms));

    ASSERT_TRUE(kill_process_tree(pid));
    auto ended = listener.wait_for(30s);
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->signal, SIGKILL);
    EXPECT_TRUE(ends_soon(listeners_child)) << "the listener's child survived";
    auto after = listening_owners(port);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
    EXPECT_FALSE(loopback_port_answers(port, 200ms));
}

TEST(ListeningOwners, NeverNameThisProcess) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const uint16_t port = ntohs(address.sin_port);

    EXPECT_TRUE(loopback_port_answers(port, 1000ms));
    auto owners = listening_owners(port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_TRUE(owners->empty());
    ::close(fd);
}

TEST(KillProcessTree, RefusesThisProcessAndTheSystemsFirst) {
    for (ProcessId pid : {current_process_id(), ProcessId{1}, ProcessId{0}, ProcessId{-5}}) {
        auto killed = kill_process_tree(pid);
        ASSERT_FALSE(killed) << pid;
        EXPECT_EQ(killed.error(), "Operation not permitted (os error 1)") << pid;
    }
}

}  // namespace
}  // namespace kestrun::platform
