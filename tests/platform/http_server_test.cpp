// HttpServer's contract, seen from a plain socket client on loopback, the same on every
// system: answers, kept-alive connections, streams in pieces, refusals on the head, the
// deadlines, the connection cap and a stop from another thread. The limits a case looks at
// are a few milliseconds and the others never fire; the tests wait for what the server
// does (an answer, a close), and their bounds (kFaultWait) are reached only by a fault.
// The transport's own limits under load are tests/host/loopback_limits_test.cpp's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_server.h"
#include "support/loopback_listener.h"
#include "platform/port_owners.h"

namespace kestrun::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kFaultWait{30};
constexpr std::chrono::minutes kNever{10};  // longer than any test runs

// Where handlers tell the test what they reached, and wait until it lets them go on.
class Gate {
public:
    void reach(const std::string& state) {
        std::lock_guard lock(mutex_);
        ++reached_[state];
        changed_.notify_all();
    }
    bool wait_reached(const std::string& state, int times = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kFaultWait, [&] { return reached_[state] >= times; });
    }
    void hold() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kFaultWait, [&] { return released_; });
    }
    // As hold(), or until a stop is requested on `stop`; true when released.
    bool hold_unless(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, stop, kFaultWait, [&] { return released_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        reached_.clear();
        released_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, int> reached_;
    bool released_ = false;
};

// A client that speaks raw bytes, for requests no library would send.
class Client {
public:
    explicit Client(int port) {
        auto connected = kestrun::testing::LoopbackConnection::connect(static_cast<uint16_t>(port), kFaultWait);
        if (connected) connection_.emplace(std::move(*connected));
    }
    bool connected() const { return connection_.has_value(); }
    bool send(std::string_view bytes) { return connection_ && connection_->send(bytes); }
    void finish_sending() {
        if (connection_) connection_->finish_sending();
    }

    // What has arrived once `done` says enough, the server closed, or the wait ran out.
    std::string read_until(const std::function<bool(const std::string&)>& done) {
        while (connection_ && !done(seen_)) {
            const auto got = connection_->receive();
            if (got.empty()) break;
            seen_ += got;
        }
        return std::exchange(seen_, {});
    }
    // One whole answer with a Content-Length (an interim 100 comes alone); the bytes after it
    // stay for the next read.
    std::string answer() {
        std::string whole = read_until([](const std::string& s) { return whole_answer_size(s).has_value(); });
        const auto size = whole_answer_size(whole);
        if (size) {
            seen_ = whole.substr(*size);
            whole.resize(*size);
        }
        return whole;
    }
    // True when the server closes the connection (end of stream or reset) within the wait.
    bool closed_by_server() {
        if (!connection_) return false;
        for (;;) {
            if (connection_->receive().empty()) return !connection_->timed_out();
        }
    }

private:
    static std::optional<size_t> whole_answer_size(const std::string& s) {
        const auto end = s.find("\r\n\r\n");
        if (end == std::string::npos) return std::nullopt;
        if (s.starts_with("HTTP/1.1 100 ")) return end + 4;
        const auto field = s.find("Content-Length: ");
        if (field == std::string::npos || field > end) return end + 4;
        const size_t size = end + 4 + std::stoul(s.substr(field + 16));
        return s.size() >= size ? std::optional(size) : std::nullopt;
    }

    std::optional<kestrun::testing::LoopbackConnection> connection_;
    std::string seen_;
};

std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::string get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}
// A request's head announcing a body of `length` bytes.
std::string post_head(const std::string& target, size_t length, const std::string& fields = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           fields + "\r\n";
}
std::string post(const std::string& target, const std::string& body) { return post_head(target, body.size()) + body; }

constexpr size_t kBodyLimit = 1024;

// Limits where nothing fires unless a case sets it.
HttpServerLimits patient_limits() {
    HttpServerLimits limits;
    limits.head_deadline = limits.body_deadline = limits.idle_timeout = kNever;
    limits.max_head_bytes = 1024;
    return limits;
}

class HttpServerContract : public ::testing::Test {
protected:
    // The routes: /echo tells what it received; /hold waits for the gate before it
    // answers; /wait-gone waits for the gate or its client's going (or a fault's wait), and
    // answers which;
    // /stream sends "one", waits for the gate, sends "two" and keeps the stream open until
    // the client is gone; /throw throws. On the head: /refuse is refused (403),
    // /head-throws throws, and bodies above kBodyLimit are refused.
    HttpServerHandlers handlers() {
        HttpServerHandlers h;
        h.on_head = [](const HttpRequestHead& head) {
            HeadVerdict verdict;
            verdict.body_limit = kBodyLimit;
            if (head.path == "/refuse") verdict.refusal = HttpServerResponse{403, "text/plain", {}, "refused"};
            if (head.path == "/head-throws") throw std::runtime_error("on_head");
            return verdict;
        };
        h.on_request = [this](const HttpRequestHead& head, std::string body, HttpExchange exchange) {
            ++requests;
            if (head.path == "/throw") throw std::runtime_error("on_request");
            if (head.path == "/hold") {
                gate.reach("held");
                gate.hold();
                exchange.reply({200, "text/plain", {}, "held"});
            } else if (head.path == "/wait-gone") {
                gate.reach("waiting");
                const auto gone = exchange.client_gone();
                const bool released = gate.hold_unless(gone);
                const std::string end = released ? "released" : gone.stop_requested() ? "gone" : "timed out";
                gate.reach(end == "gone" ? "gone seen" : end);
                exchange.reply({200, "text/plain", {}, end});
            } else if (head.path == "/keep-stream") {
                exchange.open_stream("text/event-stream", {});
                std::lock_guard lock(kept_mutex);
                kept.push_back(exchange);
                gate.reach("stream kept");
            } else if (head.path == "/stream") {
                exchange.open_stream("text/event-stream", {{"Cache-Control", "no-store"}});
                exchange.send("one");
                gate.reach("sent one");
                gate.hold();
                exchange.send("two");
                const auto bound = Clock::now() + kFaultWait;  // until the reader or the server is gone
                while (exchange.send("") && !exchange.closed() && Clock::now() < bound)
                    std::this_thread::sleep_for(milliseconds(5));
                if (!exchange.send("three")) gate.reach("stream closed");
            } else {
                exchange.reply({200, "text/plain", {{"X-Seen", "yes"}},
                                head.method + " " + head.path + " q=" + head.query_value("q") +
                                    " note=" + head.header("x-note") + " body=" + body});
            }
        };
        return h;
    }

    void start(HttpServerLimits limits = patient_limits()) {
        server = std::make_unique<HttpServer>(limits, handlers());
        auto bound = server->bind("127.0.0.1", 0);
        ASSERT_TRUE(bound) << bound.error();
        port = *bound;
        loop = std::thread([this] { server->run(); });
    }
    void stop() {
        gate.release();
        if (!server) return;
        server->stop();
        loop.join();
        server.reset();
    }
    void TearDown() override { stop(); }

    Gate gate;
    std::mutex kept_mutex;
    std::vector<HttpExchange> kept;  // /keep-stream's streams, in the order they opened
    std::atomic<int> requests{0};
    std::unique_ptr<HttpServer> server;
    std::thread loop;
    int port = 0;
};

TEST_F(HttpServerContract, AnswersEachRequestAsItsHandlersDecide) {
    struct Case {
        const char* what;
        std::string head, body;  // a body that waits for the go-ahead is sent once it came
        std::string status, answer_body;
        bool go_ahead = false;
        bool closes = false;
    } cases[] = {
        {"a query and a field", get("/echo?q=a%20b", "X-Note: hi\r\n"), "", "200", "GET /echo q=a b note=hi body="},
        {"a body", post("/echo", "hello"), "", "200", "POST /echo q= note= body=hello"},
        {"a body after the go-ahead", post_head("/echo", 5, "Expect: 100-continue\r\n"), "hello", "200",
         "POST /echo q= note= body=hello", true},
        {"a handler that throws", get("/throw"), "", "500", "internal error"},
        {"a refusal on the head", post("/refuse", "unread"), "", "403", "refused", false, true},
        {"a head handler that throws", get("/head-throws"), "", "500", "internal error", false, true},
    };
    start();
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.send(c.head)) << c.what;
        if (c.go_ahead) {
            EXPECT_EQ(client.answer(), "HTTP/1.1 100 Continue\r\n\r\n") << c.what;
            client.send(c.body);
        }
        const auto answer = client.answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << answer;
        EXPECT_EQ(body_of(answer), c.answer_body) << c.what;
        if (c.status == "200") {
            EXPECT_NE(answer.find("\r\nX-Seen: yes\r\n"), std::string::npos) << c.what;
        }
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server()) << c.what;
        }
    }
}

// A connection serves one request after another until the client asks for its end; a
// client that has ended its sending still gets its answer before the connection closes.
TEST_F(HttpServerContract, KeepsTheConnectionUnlessTheClientEndsIt) {
    struct Case {
        const char* what;
        std::string first;
        bool pipelined;  // the second request sent with the first, before its answer
        bool closes;
        bool half_closed = false;  // the client ends its sending after the first request
    } cases[] = {
        {"two requests in turn", get("/echo?q=1"), false, false},
        {"two requests at once", get("/echo?q=1"), true, false},
        {"Connection: close", get("/echo?q=1", "Connection: close\r\n"), false, true},
        {"HTTP/1.0", "GET /echo?q=1 HTTP/1.0\r\n\r\n", false, true},
        {"the client's sending ended", get("/echo?q=1"), false, true, true},
    };
    start();
    const auto second = get("/echo?q=2");
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.send(c.pipelined ? c.first + second : c.first)) << c.what;
        if (c.half_closed) client.finish_sending();
        EXPECT_EQ(body_of(client.answer()), "GET /echo q=1 note= body=") << c.what;
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server()) << c.what;
            continue;
        }
        if (!c.pipelined) {
            ASSERT_TRUE(client.send(second)) << c.what;
        }
        EXPECT_EQ(body_of(client.answer()), "GET /echo q=2 note= body=") << c.what;
    }
}

// A client that goes while its request is with a worker is told to the handler, whether it
// closes the connection or only ends its sending (and then still reads the answer), and
// however much it sent behind its request (far more than the server reads ahead and the
// system buffers: its end comes only behind those bytes); one that waits, or sends its next
// request meanwhile, is not.
TEST_F(HttpServerContract, TellsTheHandlerWhenItsClientHasGone) {
    enum class End { Waits, SendsItsNextRequest, EndsItsSending, Closes };
    const size_t beyond_read_ahead = 8 * HttpServerLimits{}.max_read_ahead;
    struct Case {
        const char* what;
        End end;
        size_t behind = 0;  // the body of a request sent behind the first
    } cases[] = {
        {"waits", End::Waits},
        {"sends its next request", End::SendsItsNextRequest},
        {"ends its sending", End::EndsItsSending},
        {"closes the connection", End::Closes},
        {"ends its sending behind more than is read ahead", End::EndsItsSending, beyond_read_ahead},
        {"closes the connection behind more than is read ahead", End::Closes, beyond_read_ahead},
    };
    start();
    for (const auto& c : cases) {
        gate.reset();
        std::optional<Client> client(std::in_place, port);
        const bool next = c.end == End::SendsItsNextRequest;
        const std::string behind = c.behind > 0 ? post("/echo", std::string(c.behind, 'b')) : "";
        ASSERT_TRUE(client->send(get("/wait-gone") + (next ? get("/echo?q=2") : behind))) << c.what;
        ASSERT_TRUE(gate.wait_reached("waiting")) << c.what;
        if (c.end == End::Waits || next) {
            gate.release();
            EXPECT_EQ(body_of(client->answer()), "released") << c.what;
            if (next) {
                EXPECT_EQ(body_of(client->answer()), "GET /echo q=2 note= body=") << c.what;
            }
        } else if (c.end == End::EndsItsSending) {
            client->finish_sending();
            EXPECT_TRUE(gate.wait_reached("gone seen")) << c.what;
            EXPECT_EQ(body_of(client->answer()), "gone") << c.what;
            EXPECT_TRUE(client->closed_by_server()) << c.what;
        } else {
            client.reset();
            EXPECT_TRUE(gate.wait_reached("gone seen")) << c.what;
        }
    }
}

// A client that sends two requests at once and then goes: the handler of the first is told,
// and so is the second's as it reaches its worker, whether the client closes the
// connection or only ends its sending (and then reads both answers).
TEST_F(HttpServerContract, TellsEveryPipelinedHandlerWhenItsClientHasGone) {
    start();
    for (const bool closes : {false, true}) {
        const char* what = closes ? "closes the connection" : "ends its sending";
        gate.reset();
        std::optional<Client> client(std::in_place, port);
        ASSERT_TRUE(client->send(get("/wait-gone") + get("/wait-gone?q=2"))) << what;
        ASSERT_TRUE(gate.wait_reached("waiting")) << what;
        if (closes) {
            client.reset();
        } else {
            client->finish_sending();
            EXPECT_EQ(body_of(client->answer()), "gone") << what;
            EXPECT_EQ(body_of(client->answer()), "gone") << what;
            EXPECT_TRUE(client->closed_by_server()) << what;
        }
        EXPECT_TRUE(gate.wait_reached("gone seen", 2)) << what;
        EXPECT_TRUE(gate.wait_reached("waiting", 2)) << what;
    }
}

// A client that pipelines far more than the server reads ahead behind a request (more than
// the system buffers for it: its end comes only behind those bytes) and then ends its
// sending: the handler is told, and the requests behind are answered in order and whole as
// far as the server kept them; then the connection ends. None is made of bytes from both
// sides of the gap.
TEST_F(HttpServerContract, AnswersThePipelinedRequestsOfAGoneClientInOrder) {
    start();
    const std::string note(800, 'n');
    const size_t read_ahead = HttpServerLimits{}.max_read_ahead;
    std::string behind;
    size_t count = 0;
    while (behind.size() < 8 * read_ahead) behind += get("/echo?q=" + std::to_string(count++), "X-Note: " + note + "\r\n");
    const size_t request_size = behind.size() / count;
    Client client(port);
    ASSERT_TRUE(client.send(get("/wait-gone") + behind));
    ASSERT_TRUE(gate.wait_reached("waiting"));
    client.finish_sending();
    EXPECT_TRUE(gate.wait_reached("gone seen"));
    EXPECT_EQ(body_of(client.answer()), "gone");
    size_t answered = 0;
    for (std::string answer; answered < count && !(answer = client.answer()).empty(); ++answered)
        EXPECT_EQ(body_of(answer), "GET /echo q=" + std::to_string(answered) + " note=" + note + " body=") << answered;
    EXPECT_GE(answered, read_ahead / request_size);
    EXPECT_TRUE(client.closed_by_server());
}

// Each piece arrives while the handler still holds the next one; once the reader is gone,
// sending fails.
TEST_F(HttpServerContract, StreamsEachPieceAsItIsSent) {
    start();
    {
        Client client(port);
        ASSERT_TRUE(client.send(get("/stream")));
        const auto first = client.read_until([](const std::string& s) { return s.ends_with("3\r\none\r\n"); });
        EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
        EXPECT_NE(first.find("Content-Type: text/event-stream\r\n"), std::string::npos) << first;
        EXPECT_NE(first.find("Cache-Control: no-store\r\n"), std::string::npos) << first;
        EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n\r\n3\r\none\r\n"), std::string::npos) << first;
        ASSERT_TRUE(gate.wait_reached("sent one"));
        gate.release();
        EXPECT_EQ(client.read_until([](const std::string& s) { return s.size() >= 8; }), "3\r\ntwo\r\n");
    }
    EXPECT_TRUE(gate.wait_reached("stream closed"));
}

// What a stream holds is counted from its send until it is out: a reader that stopped
// holds at most its backlog, however fast pieces come, and is cut by the first piece that
// would pass it, not before; a reader that reads gets every piece, the same pieces, and
// stays. (The system's buffers behind the stopped reader take what they take first.)
TEST_F(HttpServerContract, AStoppedReaderHoldsAtMostItsBacklogAndIsCutPastIt) {
    auto limits = patient_limits();
    limits.max_stream_backlog = 256 * 1024;
    limits.stream_send_buffer = 16 * 1024;
    start(limits);
    Client stopped(port), reading(port);
    ASSERT_TRUE(stopped.send(get("/keep-stream")));
    ASSERT_TRUE(gate.wait_reached("stream kept"));
    ASSERT_TRUE(reading.send(get("/keep-stream")));
    ASSERT_TRUE(gate.wait_reached("stream kept", 2));
    const HttpExchange stopped_stream = kept[0], reading_stream = kept[1];
    stopped.read_until([](const std::string& s) { return s.ends_with("\r\n\r\n"); });  // its head, then nothing

    std::string received;
    std::thread reader([&] { received = reading.read_until([](const std::string& s) { return s.ends_with("end\r\n"); }); });
    std::string expected;
    const size_t piece_bytes = 24 * 1024;
    bool cut = false;
    // More than any system buffers before the backlog's turn comes: only a fault sends them all.
    for (size_t i = 0; i < 4096 && !cut; ++i) {
        const std::string bytes(piece_bytes, static_cast<char>('a' + i % 26));
        const StreamPiece piece(bytes);
        const size_t held_before = stopped_stream.held_bytes();
        if (stopped_stream.send(piece)) {
            EXPECT_LE(stopped_stream.held_bytes(), limits.max_stream_backlog) << "piece " << i;
        } else {
            cut = true;
            EXPECT_GT(held_before + piece.size(), limits.max_stream_backlog) << "cut before its backlog, piece " << i;
            EXPECT_TRUE(stopped_stream.closed());
        }
        ASSERT_TRUE(reading_stream.send(piece)) << "piece " << i;
        expected += bytes;
        // The reader keeps up: each piece is out before the next is sent.
        const auto bound = Clock::now() + kFaultWait;
        while (reading_stream.held_bytes() > 0 && Clock::now() < bound) std::this_thread::sleep_for(milliseconds(1));
        if (reading_stream.held_bytes() > 0) {
            ADD_FAILURE() << "the reading stream still holds " << reading_stream.held_bytes() << " bytes, piece " << i;
            break;
        }
    }
    EXPECT_TRUE(cut) << "never cut";
    EXPECT_TRUE(stopped.closed_by_server());
    ASSERT_TRUE(reading_stream.send("end"));
    reader.join();
    EXPECT_FALSE(reading_stream.closed());
    // The chunks' bodies, in order: every piece whole.
    std::string bodies;
    for (size_t at = received.find("\r\n\r\n") + 4; at < received.size();) {
        const auto line = received.find("\r\n", at);
        const size_t size = std::stoul(received.substr(at, line - at), nullptr, 16);
        bodies += received.substr(line + 2, size);
        at = line + 2 + size + 2;
    }
    EXPECT_EQ(bodies.size(), expected.size() + 3);
    EXPECT_TRUE(bodies == expected + "end") << "the reading stream's pieces differ";
}

// A request too large is refused on its head, with its status, before anything more of it
// is read: the 413 comes though the body is never sent, and no handler runs.
TEST_F(HttpServerContract, RefusesOversizedRequestsOnTheirHead) {
    struct Case {
        const char* what;
        std::string bytes;
        std::string status;
    } cases[] = {
        {"a head over its limit", "GET / HTTP/1.1\r\nX-Pad: " + std::string(2000, 'x'), "431"},
        {"a body over its limit", post("/echo", std::string(kBodyLimit + 1, 'x')), "413"},
        {"a large body not yet sent", post_head("/echo", 60u << 20), "413"},
    };
    start();
    for (const auto& c : cases) {
        Client client(port);
        ASSERT_TRUE(client.send(c.bytes)) << c.what;
        const auto answer = client.answer();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
        EXPECT_TRUE(client.closed_by_server()) << c.what;
    }
    EXPECT_EQ(requests, 0);
}

// Each deadline closes its connection on its own, the other two never firing.
TEST_F(HttpServerContract, DropsClientsThatOutstayTheirDeadline) {
    struct Case {
        const char* what;
        milliseconds HttpServerLimits::*deadline;
        std::string sent;
        bool answered;
    } cases[] = {
        {"idle from the start", &HttpServerLimits::idle_timeout, "", false},
        {"idle after an answer", &HttpServerLimits::idle_timeout, get("/echo"), true},
        {"a head cut short", &HttpServerLimits::head_deadline, "GET /echo HTTP/1.1\r\nHo", false},
        {"a body cut short", &HttpServerLimits::body_deadline, post_head("/echo", 5) + "he", false},
    };
    for (const auto& c : cases) {
        auto limits = patient_limits();
        limits.*c.deadline = milliseconds(250);
        start(limits);
        Client client(port);
        ASSERT_TRUE(client.connected()) << c.what;
        if (!c.sent.empty()) {
            ASSERT_TRUE(client.send(c.sent)) << c.what;
        }
        if (c.answered) {
            EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 200")) << c.what;
        }
        EXPECT_TRUE(client.closed_by_server()) << c.what;
        EXPECT_EQ(requests, c.answered ? 1 : 0) << c.what;
        stop();
        requests = 0;
    }
}

// With every slot taken, a new client gets in by pushing out the connection that made
// progress longest ago, as long as one waits on its client; connections whose request is
// with a handler are never pushed out, and the newcomer is turned away instead.
TEST_F(HttpServerContract, ConnectionsOverTheCapPushOutTheLeastProgress) {
    auto limits = patient_limits();
    limits.max_connections = 3;
    {
        start(limits);
        std::vector<std::unique_ptr<Client>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(held.back()->send(get("/echo?q=" + std::to_string(i))));
            ASSERT_TRUE(held.back()->answer().starts_with("HTTP/1.1 200")) << i;
        }
        Client newcomer(port);
        ASSERT_TRUE(newcomer.send(get("/echo?q=new")));
        EXPECT_EQ(body_of(newcomer.answer()), "GET /echo q=new note= body=");
        EXPECT_TRUE(held[0]->closed_by_server());
        for (int i = 1; i < 3; ++i) {
            ASSERT_TRUE(held[i]->send(get("/echo?q=again"))) << i;
            EXPECT_EQ(body_of(held[i]->answer()), "GET /echo q=again note= body=") << i;
        }
        stop();
    }
    {
        gate.reset();
        start(limits);
        std::vector<std::unique_ptr<Client>> busy;
        for (int i = 0; i < 3; ++i) {
            busy.push_back(std::make_unique<Client>(port));
            ASSERT_TRUE(busy.back()->send(get("/hold")));
        }
        ASSERT_TRUE(gate.wait_reached("held", 3));
        Client newcomer(port);
        EXPECT_TRUE(newcomer.closed_by_server());
        gate.release();
        for (auto& client : busy) EXPECT_EQ(body_of(client->answer()), "held");
    }
}

// stop() from another thread ends run(): open streams and idle connections are closed at
// once; an answer still owed is sent within the grace (marked as the connection's last), or
// the connection is closed unanswered when the grace runs out; run() returns once the
// handlers have. Once the server is gone, its port is free.
TEST_F(HttpServerContract, StopFromAnotherThreadEndsTheLoopAndFreesThePort) {
    struct Case {
        const char* what;
        bool answered_in_grace;
    } cases[] = {{"the owed answer comes", true}, {"the owed answer never comes", false}};
    const auto everything = [](const std::string&) { return false; };  // read to the close
    for (const auto& c : cases) {
        gate.reset();
        auto limits = patient_limits();
        limits.stop_grace = c.answered_in_grace ? milliseconds(kFaultWait) : milliseconds(100);
        start(limits);
        Client idle(port), stream(port), owed(port);
        ASSERT_TRUE(idle.send(get("/echo")));
        ASSERT_TRUE(idle.answer().starts_with("HTTP/1.1 200"));
        ASSERT_TRUE(stream.send(get("/stream")));
        ASSERT_TRUE(owed.send(get("/hold")));
        ASSERT_TRUE(gate.wait_reached("held"));
        ASSERT_TRUE(gate.wait_reached("sent one"));

        const auto stopped_at = Clock::now();
        std::thread([this] { server->stop(); }).join();
        EXPECT_TRUE(idle.closed_by_server()) << c.what;
        EXPECT_TRUE(stream.read_until(everything).ends_with("3\r\none\r\n")) << c.what;
        if (c.answered_in_grace) {
            gate.release();
            const auto answer = owed.answer();
            EXPECT_EQ(body_of(answer), "held") << c.what;
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.what;
            EXPECT_TRUE(owed.closed_by_server()) << c.what;
        } else {
            EXPECT_EQ(owed.read_until(everything), "") << c.what;
            gate.release();
        }
        loop.join();
        EXPECT_LT(Clock::now() - stopped_at, kFaultWait) << c.what;
        server.reset();

        EXPECT_FALSE(loopback_port_answers(static_cast<uint16_t>(port), milliseconds(1000))) << c.what;
        HttpServer again(patient_limits(), handlers());
        auto bound = again.bind("127.0.0.1", port);
        EXPECT_TRUE(bound) << c.what << ": " << (bound ? "" : bound.error());
    }
}

TEST_F(HttpServerContract, StopBeforeRunEndsRunAtOnce) {
    HttpServer early(patient_limits(), handlers());
    ASSERT_TRUE(early.bind("127.0.0.1", 0));
    early.stop();
    early.run();  // returns: nothing to serve
}

TEST_F(HttpServerContract, BindsOnlyAnIPv4Address) {
    HttpServer server_of_names(patient_limits(), handlers());
    auto bound = server_of_names.bind("localhost", 0);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "bad address localhost");
}

}  // namespace
}  // namespace kestrun::platform
