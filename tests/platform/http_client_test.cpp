#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::slurp;

const std::string kFileBody = [] {
    std::string body;
    for (int i = 0; body.size() < 100000; ++i) body += fmt::format("line {}\n", i);
    return body;
}();

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// A loopback port that nothing listens on (bound once, then released).
uint16_t unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The peer: an httplib server on 127.0.0.1 with one route per behaviour. Routes that stall
// hold until the test ends (`release`), never on a timer of their own.
class HttpClientTest : public kestrun::testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        server_.set_tcp_nodelay(true);
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };  // stalled routes hold threads
        server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_ = req;
            res.status = 201;
            res.set_header("X-Multi", "one");
            res.set_header("X-Multi", "two");
            res.set_header("A-First", "a");
            res.set_content("echo:" + req.body, "text/plain");
        });
        server_.Post("/form", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_ = req;
            res.set_content("stored", "text/plain");
        });
        server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("status " + std::string(req.matches[1]), "text/plain");
        });
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
        server_.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kFileBody, "application/octet-stream");
        });
        server_.Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            seen_ = req;
            res.set_content(kFileBody, "text/plain");
        });
        server_.Get("/pieces", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
                if (n == 5) {
                    sink.done();
                    return true;
                }
                const auto piece = fmt::format("piece{};", n++);
                return sink.write(piece.data(), piece.size());
            });
        });
        // Pieces every few milliseconds until the client goes away.
        server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
                std::this_thread::sleep_for(2ms);
                return n++ < 5000 && sink.write("tick;", 5);
            });
        });
        server_.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
            hold();
            res.set_content("late", "text/plain");
        });
        server_.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    return sink.write("first;", 6);
                }
                hold();
                sink.done();
                return true;
            });
        });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(2048, 'x'), "application/octet-stream");
        });
        server_.Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [n = 0](size_t, httplib::DataSink& sink) mutable {
                if (n++ == 4) {
                    sink.done();
                    return true;
                }
                return sink.write(std::string(512, 'x').data(), 512);
            });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    void TearDown() override {
        release_ = true;
        server_.stop();
        serving_.join();
        ScratchEnv::TearDown();
    }

    void hold() {
        while (!release_) std::this_thread::sleep_for(2ms);
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
    HttpRequest get(std::string_view path, HttpLimits limits = {}) const {
        HttpRequest request;
        request.url = url(path);
        request.limits = limits;
        return request;
    }
    httplib::Request seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::atomic<bool> release_{false};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread serving_;
    std::mutex mutex_;
    httplib::Request seen_;
};

TEST_F(HttpClientTest, RequestSendsMethodHeadersAndBodyAndAnswersTheHeadInOrder) {
    HttpRequest request;
    request.method = "POST";
    request.url = url("/echo");
    request.headers = {{"Content-Type", "application/json"}, {"X-Rep", "1"}, {"X-Rep", "2"}, {"X-Empty", ""}};
    request.body = R"({"a":1})";
    auto reply = http_request(request);
    ASSERT_TRUE(reply) << reply.error().text;

    const auto req = seen();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"a":1})");
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(req.get_header_value("X-Rep", 0), "1");
    EXPECT_EQ(req.get_header_value("X-Rep", 1), "2");
    EXPECT_FALSE(req.has_header("X-Empty"));

    EXPECT_EQ(reply->head.status, 201);
    EXPECT_EQ(reply->head.reason, "Created");
    EXPECT_EQ(reply->body, R"(echo:{"a":1})");
    EXPECT_EQ(reply->url, url("/echo"));
    std::vector<std::string> fields;
    for (const auto& [name, value] : reply->head.headers) {
        if (name == "X-Multi" || name == "A-First") fields.push_back(name + "=" + value);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"A-First=a", "X-Multi=one", "X-Multi=two"}));
    EXPECT_EQ(reply->head.content_length(), reply->body.size());
}

TEST_F(HttpClientTest, StatusesAndRedirectsAreAnswersForTheCallerToJudge) {
    struct Case {
        std::string method;
        std::string path;
        int follow;
        long status;
        std::string body;
        std::string final_path;
    };
    const Case cases[] = {
        {"GET", "/status/404", 0, 404, "status 404", "/status/404"},
        {"GET", "/status/500", 0, 500, "status 500", "/status/500"},
        {"HEAD", "/status/204", 0, 204, "", "/status/204"},
        {"GET", "/moved", 0, 302, "", "/moved"},
        {"GET", "/moved", 5, 200, kFileBody, "/file"},
    };
    for (const auto& c : cases) {
        auto request = get(c.path);
        request.method = c.method;
        request.follow_redirects = c.follow;
        auto reply = http_request(request);
        ASSERT_TRUE(reply) << c.path << ": " << reply.error().text;
        EXPECT_EQ(reply->head.status, c.status) << c.path;
        EXPECT_EQ(reply->body, c.body) << c.path;
        EXPECT_EQ(reply->url, url(c.final_path)) << c.path;
    }
}

TEST_F(HttpClientTest, FormFileAndAcceptedCompression) {
    HttpRequest form;
    form.method = "POST";
    form.url = url("/form");
    const std::string bytes("\x00\x01sealed\xff", 9);
    form.form_file = HttpFormFile{"file", "memory-backup.enc", "application/octet-stream", bytes};
    auto stored = http_request(form);
    ASSERT_TRUE(stored) << stored.error().text;
    ASSERT_TRUE(seen().has_file("file"));
    const auto part = seen().get_file_value("file");
    EXPECT_EQ(part.filename, "memory-backup.enc");
    EXPECT_EQ(part.content_type, "application/octet-stream");
    EXPECT_EQ(part.content, bytes);

    auto plain = http_request(get("/text"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(seen().has_header("Accept-Encoding"));
    auto request = get("/text");
    request.compression = HttpCompression::Accept;
    auto decoded = http_request(request);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_NE(seen().get_header_value("Accept-Encoding"), "");
    EXPECT_EQ(decoded->body, kFileBody);
}

TEST_F(HttpClientTest, StreamHandsOverTheHeadThenThePiecesInOrder) {
    std::vector<std::string> calls;
    std::string body;
    HttpStreamHandlers handlers;
    handlers.on_head = [&](const HttpHead& head) {
        calls.push_back(fmt::format("head {}", head.status));
        return true;
    };
    handlers.on_body = [&](std::string_view piece) {
        if (calls.back() != "body") calls.push_back("body");
        body += piece;
        return true;
    };
    auto end = http_stream(get("/pieces"), handlers);
    ASSERT_TRUE(end) << end.error().text;
    EXPECT_EQ(end->status, 200);
    EXPECT_EQ(calls, (std::vector<std::string>{"head 200", "body"}));
    EXPECT_EQ(body, "piece0;piece1;piece2;piece3;piece4;");
}

TEST_F(HttpClientTest, StreamEndsWhenAHandlerSaysNoOrAnotherThreadStopsIt) {
    // The handler's answer.
    int pieces = 0;
    HttpStreamHandlers handlers;
    handlers.on_body = [&](std::string_view) { return ++pieces < 3; };
    auto stopped = http_stream(get("/endless"), handlers);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailure::Cancelled);
    EXPECT_EQ(stopped.error().status, 200);
    EXPECT_EQ(pieces, 3);

    // A stop request while the peer sends nothing wakes the exchange at once.
    std::stop_source stop;
    std::atomic<bool> first{false};
    HttpStreamHandlers waiting;
    waiting.on_body = [&](std::string_view) {
        first = true;
        return true;
    };
    std::jthread stopper([&] {
        while (!first) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto cancelled = http_stream(get("/stall-body"), waiting, stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpFailure::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    // Already stopped: nothing is waited for.
    auto never = http_request(get("/stall-head"), stop.get_token());
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, HttpFailure::Cancelled);
}

// Where a rule may fire before or after the first piece (a busy machine), the case leaves
// the status and the received bytes open.
TEST_F(HttpClientTest, EachLimitEndsTheExchangeWithItsOwnFailure) {
    struct Case {
        std::string name;
        std::string path;
        HttpLimits limits;
        HttpFailure kind;
        std::optional<long> status;
        std::optional<std::string> received;
        std::string text;  // the start of the error's text
    };
    const Case cases[] = {
        {"head", "/stall-head", {.head = 30ms}, HttpFailure::NoHead, 0, "", "no response within 30ms"},
        {"total", "/stall-head", {.total = 30ms}, HttpFailure::TimedOut, 0, "", "Operation timed out"},
        {"idle", "/stall-body", {.idle = 30ms}, HttpFailure::Idle, std::nullopt, std::nullopt, "no data received for 30ms"},
        {"idle after the head", "/stall-body", {.head = 10s, .idle = 30ms}, HttpFailure::Idle, 200, std::nullopt, ""},
        {"low speed",
         "/stall-body",
         {.low_speed_bytes = 1, .low_speed_window = 30ms},
         HttpFailure::TooSlow,
         std::nullopt,
         std::nullopt,
         "Operation too slow: less than 1 bytes received within 30ms"},
        {"announced body", "/big", {.max_body_bytes = 1024}, HttpFailure::TooLarge, 200, "", "the body exceeds 1024 bytes"},
        {"streamed body", "/big-chunked", {.max_body_bytes = 1024}, HttpFailure::TooLarge, 200, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        std::string received;
        HttpStreamHandlers handlers;
        handlers.on_body = [&](std::string_view piece) {
            received += piece;
            return true;
        };
        auto end = http_stream(get(c.path, c.limits), handlers);
        ASSERT_FALSE(end) << c.name;
        EXPECT_EQ(end.error().kind, c.kind) << c.name << ": " << end.error().text;
        EXPECT_TRUE(end.error().text.starts_with(c.text)) << c.name << ": " << end.error().text;
        if (c.status) {
            EXPECT_EQ(end.error().status, *c.status) << c.name;
        }
        if (c.received) {
            EXPECT_EQ(received, *c.received) << c.name;
        }
        EXPECT_LE(received.size(), 1024u) << c.name;
    }
}

TEST_F(HttpClientTest, WaitingForTheHeadIsNotIdleAndASteadyLineIsNotSlow) {
    // The head comes after more than the idle limit: only the head limit counts until then.
    std::jthread releaser([this] {
        std::this_thread::sleep_for(300ms);
        release_ = true;
    });
    auto late = http_request(get("/stall-head", {.head = 10s, .idle = 100ms}));
    ASSERT_TRUE(late) << late.error().text;
    EXPECT_EQ(late->body, "late");

    // Pieces every few milliseconds keep every window above its minimum.
    int pieces = 0;
    HttpStreamHandlers handlers;
    handlers.on_body = [&](std::string_view) { return ++pieces < 40; };
    auto steady = http_stream(get("/endless", {.idle = 2s, .low_speed_bytes = 5, .low_speed_window = 500ms}), handlers);
    ASSERT_FALSE(steady);
    EXPECT_EQ(steady.error().kind, HttpFailure::Cancelled) << steady.error().text;
}

TEST_F(HttpClientTest, RefusedConnectionSaysSo) {
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/", unused_port());
    request.schemes = HttpSchemes::Http;
    request.proxy = HttpProxy::Never;
    auto reply = http_request(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailure::Refused);
    EXPECT_EQ(reply.error().status, 0);
    EXPECT_EQ(reply.error().summary, "Couldn't connect to server");
    EXPECT_FALSE(reply.error().text.empty());

    request.url = "ftp://127.0.0.1/";
    auto other_scheme = http_request(request);
    ASSERT_FALSE(other_scheme);
    EXPECT_EQ(other_scheme.error().kind, HttpFailure::Transfer);
    EXPECT_EQ(other_scheme.error().summary, "Unsupported protocol");
}

TEST_F(HttpClientTest, DownloadWritesTheFileReportsProgressAndItsDigest) {
    const auto file = root / "download.bin";
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
    HttpDownload download;
    download.url = url("/moved");
    download.file = file;
    download.expected_sha256 = sha256_hex(kFileBody);
    for (auto& c : *download.expected_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    download.on_progress = [&](uint64_t received, std::optional<uint64_t> total) { progress.emplace_back(received, total); };
    auto done = http_download(download);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->bytes, kFileBody.size());
    EXPECT_EQ(done->sha256, sha256_hex(kFileBody));
    EXPECT_EQ(slurp(file), kFileBody);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::ranges::is_sorted(progress));
    EXPECT_EQ(progress.back(), std::pair(uint64_t{kFileBody.size()}, std::optional<uint64_t>(kFileBody.size())));
}

TEST_F(HttpClientTest, FailedDownloadsLeaveNoFile) {
    struct Case {
        std::string path;
        std::optional<std::string> digest;
        HttpLimits limits;
        HttpFailure kind;
        std::string text;
    };
    const Case cases[] = {
        {"/file", std::string(64, '0'), {}, HttpFailure::Digest,
         "SHA-256 mismatch: expected " + std::string(64, '0') + ", got " + sha256_hex(kFileBody)},
        {"/status/404", std::nullopt, {}, HttpFailure::Status, "HTTP 404"},
        {"/stall-body", std::nullopt, {.low_speed_bytes = 1, .low_speed_window = 30ms}, HttpFailure::TooSlow,
         "Operation too slow: less than 1 bytes received within 30ms"},
    };
    for (const auto& c : cases) {
        const auto file = root / "download.bin";
        HttpDownload download;
        download.url = url(c.path);
        download.file = file;
        download.expected_sha256 = c.digest;
        download.limits = c.limits;
        auto done = http_download(download);
        ASSERT_FALSE(done) << c.path;
        EXPECT_EQ(done.error().kind, c.kind) << c.path;
        EXPECT_EQ(done.error().text, c.text) << c.path;
        EXPECT_FALSE(std::filesystem::exists(file)) << c.path;
    }
}

}  // namespace
}  // namespace kestrun::platform
