// Listeners on Linux beside port_owners_test.cpp: the /proc/net tables and init.
#include <gtest/gtest.h>

#include "platform/port_owners.h"

namespace kestrun::platform {
namespace {

// The /proc/net/tcp and tcp6 text is Linux's; Windows asks GetExtendedTcpTable.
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

// The system's first process is init (1) on Linux; Windows' own is System (4).
TEST(KillProcessTree, RefusesInit) {
    auto killed = kill_process_tree(1);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace kestrun::platform
