// The loopback transport under clients that misbehave: slow, idle and streaming
// connections, bodies sent without the key, many keep-alive clients. Everything goes
// through the real transport on a free port. The tests wait for what the server does (an
// answer, a close) and never for a share of the clock: a machine busy with other work
// slows every step. Their waits are bounded by kFaultWait, which only a fault reaches;
// the times they print are figures, not checks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/commands.h"
#include "host/app_context.h"
#include "host/loopback_server.h"
#include "support/peak_memory.h"
#include "support/raw_client.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kFaultWait{30};
// Longer than any test runs: the limits a test does not look at never fire in it.
constexpr std::chrono::minutes kNever{10};

using testing::RawClient;

// Whether `seen` holds a whole answer: its head and as many body bytes as it announces.
bool whole_response(const std::string& seen) {
    const auto end = seen.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto field = seen.find("Content-Length: ");
    if (field == std::string::npos || field > end) return true;
    return seen.size() >= end + 4 + std::stoul(seen.substr(field + 16));
}

// Waits until `holds` (a state of the server the test cannot be told of), at most kFaultWait.
bool eventually(const std::function<bool()>& holds) {
    const auto deadline = Clock::now() + kFaultWait;
    while (!holds()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

class LoopbackLimits : public testing::ScratchEnv {
protected:
    void start(LoopbackOptions options = {}) {
        auto built = build_app_context(embedded_frontend());
        ASSERT_TRUE(built) << built.error();
        context = std::make_unique<AppContext>(std::move(*built));
        context->commands = command_table;
        std::promise<void> ready;
        options.on_ready = [&ready](const std::string&) { ready.set_value(); };
        server = std::make_unique<LoopbackServer>(*context, options);
        thread = std::thread([this] { server->run(); });
        ready.get_future().wait();
        port = server->port();
    }
    void stop() {
        if (server) {
            server->stop(0);
            thread.join();
            server.reset();
        }
    }
    void TearDown() override {
        stop();
        ScratchEnv::TearDown();
    }
    // A keep-alive client of the transport.
    std::unique_ptr<httplib::Client> client() const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
        c->set_keep_alive(true);
        c->set_read_timeout(kFaultWait);
        c->set_write_timeout(kFaultWait);
        return c;
    }
    std::string request(const std::string& method, const std::string& path, const std::string& headers,
                        size_t length) const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    // The time a valid call takes, checking its answer.
    milliseconds timed_call(httplib::Client& client) const {
        const auto started = Clock::now();
        auto answer = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", server->key()}},
                                  R"({"cmd":"test_invoke","args":{}})", "application/json");
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        EXPECT_TRUE(answer && answer->status == 200 && answer->body.find("Invoke is working!") != std::string::npos);
        return took;
    }

    std::unique_ptr<AppContext> context;
    std::unique_ptr<LoopbackServer> server;
    std::thread thread;
    int port = 0;
};

// 100 idle connections, 100 that trickle a head, and more event streams than are allowed:
// valid calls are still answered, while the server still holds every one of those.
TEST_F(LoopbackLimits, ValidCallIsAnsweredBesideSlowIdleAndStreamingConnections) {
    LoopbackOptions options;
    options.limits.head_deadline = kNever;
    options.limits.idle_timeout = kNever;
    start(options);
    std::vector<RawClient> idle, slow, streams;
    for (int i = 0; i < 100; ++i) idle.emplace_back(port);
    for (int i = 0; i < 100; ++i) {
        slow.emplace_back(port);
        slow.back().send("POST /__bridge/invoke HTTP/1.1\r\nHo");
    }
    const std::string events = "GET /__bridge/events?key=" + server->key() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port) + "\r\n\r\n";
    for (size_t i = 0; i <= kMaxEventStreams; ++i) {
        streams.emplace_back(port);
        streams.back().send(events);
        if (i < kMaxEventStreams) {
            auto opened = streams.back().read_until(
                [](const std::string& s) { return s.find(": connected\n\n") != std::string::npos; });
            EXPECT_NE(opened.find(": connected\n\n"), std::string::npos) << i;
        } else {
            auto refused = streams.back().read_until([](const std::string& s) { return s.size() >= 12; });
            EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused;
        }
    }
    for (auto& c : slow) c.send("st: 127");  // still trickling

    milliseconds worst{0};
    auto valid = client();
    for (int i = 0; i < 10; ++i) worst = std::max(worst, timed_call(*valid));
    std::printf("[ figure ] slowest of 10 calls beside 100 idle, 100 slow, %zu streams: %lld ms\n", kMaxEventStreams,
                static_cast<long long>(worst.count()));
    // Answered while they were held, not once they had been given up.
    for (const auto* held : {&idle, &slow}) {
        for (size_t i = 0; i < held->size(); ++i) EXPECT_TRUE((*held)[i].still_open()) << i;
    }
    for (size_t i = 0; i < kMaxEventStreams; ++i) EXPECT_TRUE(streams[i].still_open()) << "stream " << i;
}

// Sixteen event streams: fifteen whose readers stopped after the head, one that reads. The
// largest events go to all of them: whatever comes, no stream holds more than its backlog
// (the panel's bytes, counted by the transport), the stopped readers are cut once they fall
// past it, and the reading one gets every event whole and stays.
TEST_F(LoopbackLimits, StoppedEventReadersHoldAtMostTheirBacklogAndAreCut) {
    start();
    const std::string events = "GET /__bridge/events?key=" + server->key() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port) + "\r\n\r\n";
    // Up to the end of the first chunk's frame: what follows are the events' chunks.
    const auto opened = [](const std::string& s) { return s.ends_with(": connected\n\n\r\n"); };
    std::vector<RawClient> stopped;
    for (size_t i = 0; i + 1 < kMaxEventStreams; ++i) {
        stopped.emplace_back(port);
        ASSERT_TRUE(stopped.back().send(events));
        ASSERT_TRUE(opened(stopped.back().read_until(opened))) << i;
    }
    RawClient reading(port);
    ASSERT_TRUE(reading.send(events));
    ASSERT_TRUE(opened(reading.read_until(opened)));
    // The reader counts the events that came whole, chunk by chunk; the emits wait for it.
    const std::string text(kLongestEventBytes - 64, 'x');
    const std::string block = "event: large\ndata: {\"text\":\"" + text + "\"}\n\n";
    std::atomic<size_t> whole{0};
    std::thread reader([&] {
        size_t at = 0;  // the next chunk's frame
        reading.read_until([&](const std::string& s) {
            for (auto line = s.find("\r\n", at); line != std::string::npos; line = s.find("\r\n", at)) {
                const size_t size = std::stoul(s.substr(at, line - at), nullptr, 16);
                if (s.size() < line + 2 + size + 2) return false;
                const std::string_view body(s.data() + line + 2, size);
                if (body.starts_with("event: last\n")) return true;
                if (body == block) ++whole;
                at = line + 2 + size + 2;
            }
            return false;
        });
    });
    size_t sent = 0;
    // Until every stopped reader is cut; far more than the system's buffers take before the
    // backlog's turn comes, so only a fault sends them all.
    for (; sent < 32 && server->event_stream_bytes().size() > 1; ++sent) {
        EXPECT_TRUE(server->pages().emit("large", ordered_json{{"text", text}}));
        for (size_t held : server->event_stream_bytes()) EXPECT_LE(held, kEventStreamBacklog) << "event " << sent;
        if (!eventually([&] { return whole == sent + 1; })) {
            ADD_FAILURE() << "the reader got " << whole << " of " << sent + 1;
            break;
        }
    }
    EXPECT_EQ(server->event_stream_bytes().size(), 1u) << "stopped readers still served after " << sent << " events";
    for (size_t i = 0; i < stopped.size(); ++i) {
        stopped[i].read_until([](const std::string&) { return false; });  // to its end
        EXPECT_FALSE(stopped[i].still_open()) << "stopped reader " << i;
    }
    server->pages().emit("last", ordered_json::object());
    reader.join();
    EXPECT_EQ(whole, sent);
    EXPECT_TRUE(reading.still_open());
}

// Each deadline closes its connection on its own: the other two never fire in the test.
TEST_F(LoopbackLimits, DeadlinesCloseSlowAndIdleConnections) {
    struct Case {
        const char* what;
        milliseconds platform::HttpServerLimits::*deadline;
        std::function<void(const RawClient&)> act;
    } cases[] = {
        {"idle", &platform::HttpServerLimits::idle_timeout, [](const RawClient&) {}},
        {"trickled head", &platform::HttpServerLimits::head_deadline, [](const RawClient& c) {
             for (char byte : std::string("GET / HTTP/1.1\r\n")) {
                 if (!c.send(std::string(1, byte))) return;
                 std::this_thread::sleep_for(milliseconds(30));  // past the deadline, a byte at a time
             }
         }},
        {"half a body", &platform::HttpServerLimits::body_deadline, [this](const RawClient& c) {
             c.send(request("POST", "/__bridge/invoke", "X-Kestrun-Key: " + server->key() + "\r\n", 100) + "{\"cmd\"");
         }},
    };
    for (const auto& c : cases) {
        LoopbackOptions options;
        options.limits.head_deadline = options.limits.body_deadline = options.limits.idle_timeout = kNever;
        options.limits.*c.deadline = milliseconds(200);
        start(options);
        RawClient client(port);
        ASSERT_TRUE(client.connected());
        c.act(client);
        EXPECT_TRUE(client.closed_by_server()) << c.what;
        stop();
    }
}

// With every connection slot held by idle clients, a new client still gets in: the
// connection that waited longest without sending anything gives way.
TEST_F(LoopbackLimits, FullConnectionTableMakesRoomForANewClient) {
    LoopbackOptions options;
    options.limits.max_connections = 8;
    options.limits.idle_timeout = kNever;  // only making room lets the client in
    start(options);
    std::vector<RawClient> idle;
    for (int i = 0; i < 20; ++i) idle.emplace_back(port);
    timed_call(*client());
}

// A body is judged on the request's head: without the key nothing of it is read (403);
// with the key, more than the command may carry is refused (413).
TEST_F(LoopbackLimits, BodiesAreRefusedOnTheHeadWithoutGrowingMemory) {
    start();
    const std::string key_header = "X-Kestrun-Key: " + server->key() + "\r\n";
    struct Case {
        const char* what;
        std::string headers;
        size_t length;
        std::string status;
    } cases[] = {
        {"no key", "", 60u << 20, "403"},
        {"wrong key", "X-Kestrun-Key: nope\r\n", 60u << 20, "403"},
        {"wrong host", "", 0, "403"},
        {"over the limit", key_header, kInvokeBodyLimit + 1, "413"},
        {"over the file limit", key_header + "X-Kestrun-Command: plugin:http|fetch\r\n", kLargeInvokeBodyLimit + 1, "413"},
    };
    for (const auto& c : cases) {
        RawClient client(port);
        std::string head = request("POST", "/__bridge/invoke", c.headers, c.length);
        if (std::string(c.what) == "wrong host") head.replace(head.find("127.0.0.1:"), 9, "evil.test");
        ASSERT_TRUE(client.send(head));
        auto answer = client.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << answer;
    }

    // A file-sized body claimed for a command that carries no files is refused once read.
    const std::string small = R"({"cmd":"test_invoke","args":{"pad":")" + std::string(kInvokeBodyLimit, 'x') + "\"}}";
    RawClient spoof(port);
    spoof.send(request("POST", "/__bridge/invoke", key_header + "X-Kestrun-Command: plugin:http|fetch\r\n", small.size()) + small);
    EXPECT_TRUE(spoof.read_until([](const std::string& s) { return s.size() > 12; }).starts_with("HTTP/1.1 413"));

    // 16 parallel 60 MB posts without the key.
    const size_t before = resident_bytes();
    std::vector<std::thread> posts;
    std::atomic<int> refused{0};
    for (int i = 0; i < 16; ++i) {
        posts.emplace_back([&] {
            RawClient client(port);
            const std::string piece(64 * 1024, 'x');
            client.send(request("POST", "/__bridge/invoke", "", 60u << 20));
            for (size_t sent = 0; sent < (60u << 20) && client.send(piece); sent += piece.size()) {
            }
            if (client.read_until([](const std::string& s) { return s.size() >= 12; }).starts_with("HTTP/1.1 403") ||
                client.closed_by_server())
                ++refused;
        });
    }
    for (auto& p : posts) p.join();
    const size_t after = resident_bytes();
    const long long grown_mb = (static_cast<long long>(after) - static_cast<long long>(before)) / (1024 * 1024);
    std::printf("[ figure ] resident memory after 16 unauthenticated 60 MB posts: %+lld MB (%zu MB in all)\n", grown_mb,
                after / (1024 * 1024));
    EXPECT_EQ(refused, 16);
    EXPECT_LT(grown_mb, 32);

    timed_call(*client());  // and valid calls are still answered
}

// 64 keep-alive clients calling at once, in rounds: each round's 64 calls are all
// answered while every client holds its connection open, so no client's answer waits for
// another's connection to be let go. KESTRUN_LOAD_CALLS sets the rounds (2,000 for the
// full measurement).
TEST_F(LoopbackLimits, SixtyFourKeepAliveClientsWithoutAStall) {
    LoopbackOptions options;
    options.limits.idle_timeout = kNever;
    start(options);
    const char* configured = std::getenv("KESTRUN_LOAD_CALLS");
    const int calls = configured ? std::atoi(configured) : 100;
    constexpr int kClients = 64;
    std::atomic<long long> worst_ms{0};
    std::atomic<int> failures{0};
    std::barrier round(kClients);
    std::vector<std::thread> clients;
    const auto started = Clock::now();
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            auto client = this->client();
            for (int n = 0; n < calls; ++n) {
                const auto t0 = Clock::now();
                auto answer = client->Post("/__bridge/invoke", {{"X-Kestrun-Key", server->key()}},
                                           R"({"cmd":"test_invoke","args":{}})", "application/json");
                const long long took = std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
                if (!answer || answer->status != 200) ++failures;
                long long seen = worst_ms.load();
                while (took > seen && !worst_ms.compare_exchange_weak(seen, took)) {
                }
                round.arrive_and_wait();
            }
        });
    }
    for (auto& c : clients) c.join();
    const auto total = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
    std::printf("[ figure ] 64 clients x %d calls: slowest call %lld ms, %lld ms in all\n", calls, worst_ms.load(),
                static_cast<long long>(total));
    EXPECT_EQ(failures, 0);
}

// The body of save_media_to_workspace with `size` characters of Base64 (a multiple of four).
std::string media_call(size_t size, int n) {
    return json{{"cmd", "save_media_to_workspace"},
                {"args", {{"dataBase64", std::string(size, 'Q')}, {"filename", "file" + std::to_string(n) + ".bin"}}}}
        .dump();
}

// File-carrying calls share one budget, counted from each head on: the calls whose bodies
// fit in it run, one past it is answered 503 busy in an invoke's error form once its body
// has been read and dropped (so a browser, which sends the body before it reads, gets the
// answer; the connection stays), other calls are not held up, and the budget is whole
// again once the calls are done.
TEST_F(LoopbackLimits, LargeCallsShareOneBudgetAndThoseBeyondItAreToldBusy) {
    constexpr size_t kData = 512 * 1024;
    const size_t length = media_call(kData, 0).size();  // every call's, n being one digit
    LoopbackOptions options;
    options.large_call_budget = 3 * length;
    start(options);
    fs::create_directories(home() / ".drumvale" / "workspace");
    const std::string head = request("POST", "/__bridge/invoke",
                                     "X-Kestrun-Key: " + server->key() + "\r\nX-Kestrun-Command: save_media_to_workspace\r\n",
                                     length);

    std::vector<RawClient> admitted;
    for (int n = 0; n < 3; ++n) {
        admitted.emplace_back(port);
        ASSERT_TRUE(admitted.back().send(head + media_call(kData, n).substr(0, length / 2)));
        ASSERT_TRUE(eventually([&] { return server->large_call_bytes() == (n + 1) * length; })) << n;
    }
    const std::string busy_body = R"({"ok":false,"error":")" + std::string(kBusyText) + "\"}";
    for (int n = 3; n < 5; ++n) {
        RawClient busy(port);
        ASSERT_TRUE(busy.send(head + media_call(kData, n)));
        const auto answer = busy.read_until(whole_response);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer.substr(0, 300);
        EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer.substr(0, 300);
        EXPECT_TRUE(answer.ends_with(busy_body)) << answer.substr(0, 300);
        // The connection reads the next call.
        const std::string next = R"({"cmd":"test_invoke","args":{}})";
        ASSERT_TRUE(busy.send(request("POST", "/__bridge/invoke", "X-Kestrun-Key: " + server->key() + "\r\n", next.size()) +
                              next));
        EXPECT_TRUE(busy.read_until(whole_response).starts_with("HTTP/1.1 200"));
    }
    timed_call(*client());  // calls without files go on
    EXPECT_EQ(server->large_call_bytes(), 3 * length);

    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(admitted[n].send(media_call(kData, n).substr(length / 2)));
        const auto answer = admitted[n].read_until(whole_response);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
        EXPECT_NE(answer.find(R"({"ok":true,"value":")"), std::string::npos) << answer.substr(0, 300);
    }
    EXPECT_TRUE(eventually([&] { return server->large_call_bytes() == 0; })) << server->large_call_bytes();
    size_t saved = 0;
    for (const auto& entry : fs::directory_iterator(home() / ".drumvale" / "workspace" / "from-app")) {
        EXPECT_EQ(fs::file_size(entry.path()), kData / 4 * 3);
        ++saved;
    }
    EXPECT_EQ(saved, 3u);

    // A call whose client goes away half-way gives its share back too.
    std::optional<RawClient> cut(port);
    ASSERT_TRUE(cut->send(head + media_call(kData, 5).substr(0, 100)));
    ASSERT_TRUE(eventually([&] { return server->large_call_bytes() == length; }));
    cut.reset();
    EXPECT_TRUE(eventually([&] { return server->large_call_bytes() == 0; }));
}

// A file's body is held once on its way from the socket to the command: the panel's peak
// memory over one 16 MiB call stays near the body's size (it was about five times that).
TEST_F(LoopbackLimits, AFilesBodyIsHeldOnceOnItsWayToTheCommand) {
    start();
    const auto workspace = home() / ".drumvale" / "workspace";
    fs::create_directories(workspace);
    const size_t size = 16u << 20;
    const std::string body = json{{"cmd", "write_workspace_text_file"},
                                  {"args", {{"filePath", (workspace / "big.txt").string()}, {"content", std::string(size, 'w')}}}}
                                 .dump();
    const std::string head = request("POST", "/__bridge/invoke",
                                     "X-Kestrun-Key: " + server->key() + "\r\nX-Kestrun-Command: write_workspace_text_file\r\n",
                                     body.size());
    RawClient client(port);
    const testing::PeakMemory memory;
    ASSERT_TRUE(client.send(head) && client.send(body));
    const auto answer = client.read_until(whole_response);
    const auto grown = memory.grown();
    EXPECT_TRUE(answer.ends_with(R"({"ok":true,"value":null})")) << answer.substr(0, 300);
    EXPECT_EQ(fs::file_size(workspace / "big.txt"), size);
    std::printf("[ figure ] peak growth over one 16 MiB call: %lld MiB\n", static_cast<long long>(grown >> 20));
    EXPECT_LT(grown, static_cast<int64_t>(size + size / 2)) << "peak grew by " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace kestrun::host
