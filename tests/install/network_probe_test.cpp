/*
 * Checks the probe that asks a configurable npm mirror whether it answers well and fast enough,
 * and the trimming of the mirror's address. The tests pass the address through an environment
 * variable and read the probe's verdict both from its return value and from what it writes to
 * stderr. Status and speed cases use a local server with a hand-driven clock; the cases without an
 * answer use bare sockets and real time.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "install/network_probe.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using namespace std::chrono_literals;

// The mirror's root on loopback: answers HEAD / (served by the GET route) with a set status.
// Its answer time is `delay` on the probe's clock, `now()`, which stands still otherwise:
// how busy the machine is never decides a case.
class FakeMirror {
public:
    FakeMirror() {
        server_.set_tcp_nodelay(true);
        server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
            // Moving the clock inside the handler puts the jump between the probe's start and end
            // readings, so it measures exactly `delay` without sleeping.
            elapsed = delay.load();
            res.status = status.load();
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The port is already bound, so its number is known before the thread starts; the
        // constructor then waits until the server runs.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~FakeMirror() {
        // The thread sits in listen_after_bind until the server stops, so joining first would
        // hang.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::time_point{} + elapsed.load(); }

    // Atomic because the test's thread writes these while the server's threads read them.
    std::atomic<std::chrono::milliseconds> delay{0ms};
    std::atomic<std::chrono::milliseconds> elapsed{0ms};
    std::atomic<int> status{200};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

class NetworkProbe : public testing::ScratchEnv {};

// The second value bounds the answer time: 20ms passes and 300ms is too slow, although it is below
// 600ms.
const ProbeLimits kLimits{600ms, 200ms};
constexpr const char* kUnreachable = "[Install] China mirror not reachable or slow, using default registry\n";

bool probe(std::string* err, const ProbeLimits& limits = kLimits) {
    ::testing::internal::CaptureStderr();
    const bool answer = china_network(limits);
    *err = ::testing::internal::GetCapturedStderr();
    return answer;
}

TEST_F(NetworkProbe, AnswersByStatusAndAnswerTime) {
    FakeMirror mirror;
    setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", (mirror.url() + "/").c_str(), 1);
    struct Case {
        std::chrono::milliseconds delay;
        int status;
        bool expected;
        const char* line;
    };
    const Case cases[] = {
        {20ms, 200, true, "in_china=true\n"},
        {300ms, 200, false, "in_china=false\n"},  // answered, only too slowly
        {0ms, 404, false, kUnreachable},
        {0ms, 503, false, kUnreachable},
    };
    ProbeLimits limits = kLimits;
    limits.clock = [&] { return mirror.now(); };
    for (const auto& c : cases) {
        mirror.delay = c.delay;
        // Without the reset, a case after the 300ms one would start at 300ms and the clock would
        // run backwards.
        mirror.elapsed = 0ms;
        mirror.status = c.status;
        std::string err;
        EXPECT_EQ(probe(&err, limits), c.expected) << c.status << " after " << c.delay.count() << "ms";
        EXPECT_TRUE(err.starts_with("[Install] Detecting network location...\n")) << err;
        EXPECT_TRUE(err.ends_with(c.line)) << err;
        // This compares pointers, which works because the table stores kUnreachable itself.
        if (c.line != kUnreachable) {
            EXPECT_NE(err.find("[Install] China mirror response: "), std::string::npos) << err;
        }
    }
}

TEST_F(NetworkProbe, NoAnswerOrNoServerIsFalse) {
    // A socket that accepts connections but never answers: the time-out decides.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections for a listening socket, so the probe connects although
    // nothing calls accept.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const auto silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // A port nobody listens on: the socket above closed after taking a port.
    const int closed_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in closed_addr = addr;
    closed_addr.sin_port = 0;
    ::bind(closed_fd, reinterpret_cast<sockaddr*>(&closed_addr), sizeof closed_addr);
    // getsockname overwrites the length, so it is set again before the next call.
    len = sizeof closed_addr;
    ::getsockname(closed_fd, reinterpret_cast<sockaddr*>(&closed_addr), &len);
    ::close(closed_fd);
    const auto refused = "http://127.0.0.1:" + std::to_string(ntohs(closed_addr.sin_port));

    for (const auto& url : {silent, refused}) {
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", url.c_str(), 1);
        const auto started = std::chrono::steady_clock::now();
        std::string err;
        EXPECT_FALSE(probe(&err)) << url;
        // Real time, as no clock is set here; 2s leaves ample room above the 600ms limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_TRUE(err.ends_with(kUnreachable)) << err;
    }
    ::close(fd);
}

TEST_F(NetworkProbe, RegistryAddressLosesItsTrailingSlashes) {
    setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", "https://registry.example.test//", 1);
    EXPECT_EQ(china_npm_registry(), "https://registry.example.test");
}

}  // namespace
}  // namespace kestrun::install
