#pragma once
// The tests' HTTP client of a loopback server they started, with limits of its own.
// cpp-httplib's defaults (5 s to read, 5 s to write) are a guess at how fast the machine is:
// a sanitizer build under a full load takes longer than that to answer a large call. These
// limits are reached only by a fault (a server that never answers), and each stays under
// CTest's limit of a test, so such a fault fails the test with the client's error.
#include <httplib.h>

#include <chrono>
#include <string>

namespace kestrun::testing {

inline constexpr std::chrono::seconds kHttpFaultLimit{60};

inline httplib::Client http_test_client(int port, std::chrono::seconds limit = kHttpFaultLimit) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(limit);
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);
    return client;
}

}  // namespace kestrun::testing
