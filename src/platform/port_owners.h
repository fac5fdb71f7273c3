#pragma once
// Which processes listen on a TCP port, and ending them with their trees.
//
// Listening sockets come from /proc/net/tcp and /proc/net/tcp6 (state LISTEN); their
// inodes are matched with the socket links in /proc/<pid>/fd of the current user's own
// processes. Processes of other users are never reported, so never killed.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/process_id.h"

namespace kestrun::platform {

// One listening socket found in a /proc/net table: its local port and inode.
struct ListeningSocket {
    uint16_t port = 0;
    unsigned long inode = 0;
};

// Parses the text of /proc/net/tcp or tcp6 and answers the sockets in state LISTEN.
std::vector<ListeningSocket> parse_listening_sockets(const std::string& table_text);

// The current user's processes holding a listening socket on `port`, each once, in
// ascending order; never this process. The error is the system's text when neither
// /proc/net table can be read.
Result<std::vector<ProcessId>> listening_owners(uint16_t port);

// SIGKILL to the process, every descendant of it that belongs to the current user, and
// its process group when it leads one (never our own group). The error is the system's
// text of the kill of the process itself.
Status kill_process_tree(ProcessId pid);

// One TCP connection attempt to 127.0.0.1:port under `limit`; true when it is accepted.
// Nothing is sent; the connection is closed at once. Blocks inside a BlockingSection.
bool loopback_port_answers(uint16_t port, std::chrono::milliseconds limit);

}  // namespace kestrun::platform
