// The HTTP client on WinHTTP against a small loopback server of the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "loopback_http_server.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
namespace fs = std::filesystem;

// /file serves these eleven bytes, and several cases count on that length: the body cap of 4 has
// to be below it, and the download expects 11 bytes. A change here also needs a new kFileDigest,
// which is the SHA-256 of exactly this text.
constexpr const char* kFileBody = "hello world";
constexpr const char* kFileDigest = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// A GET of `url`, to which a case adds what it needs.
HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// The change runs on the finished request, in place and after its URL is set, so a case can
// override any field and leaves the others at their defaults.
template <class Change>
HttpRequest get(std::string url, Change change) {
    auto request = get(std::move(url));
    change(request);
    return request;
}

// on_progress stays unset here; a case that wants it assigns it on the returned download before
// passing that on.
HttpDownload download_of(std::string url, fs::path file, std::optional<std::string> digest) {
    HttpDownload download;
    download.url = std::move(url);
    download.file = std::move(file);
    download.expected_sha256 = std::move(digest);
    return download;
}

using testing::LoopbackHttpServer;

// gtest builds a new fixture for each case, so every case has its own server, with its own port,
// request count and last request. The routes are registered in SetUp, before a case can ask for
// them.
class HttpClientWindowsTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // The prefix shows that the body made the round trip, and the field sent twice under one
        // name shows whether the client keeps both values and their order.
        server_.route("/echo", [](const testing::SeenRequest& r) {
            return LoopbackHttpServer::answer(201, "Created", "echo:" + r.body, "X-Multi: one\r\nX-Multi: two\r\n");
        });
        server_.route("/moved", [](const testing::SeenRequest&) {
            return LoopbackHttpServer::answer(302, "Found", "", "Location: /file\r\n");
        });
        server_.route("/file", [](const testing::SeenRequest&) { return LoopbackHttpServer::answer(200, "OK", kFileBody); });
        // The handler blocks before it returns its answer, so the client gets no head at all. That
        // lets a case end the wait by a limit or a stop.
        server_.route("/stall-head", [this](const testing::SeenRequest&) {
            server_.hold();
            return LoopbackHttpServer::answer(200, "OK", "late");
        });
    }

    void TearDown() override {
        // A handler may still be parked in /stall-head when a case ends. It is let go here because
        // server_ is destroyed only after TearDown.
        server_.release();
        ScratchEnv::TearDown();
    }

    std::string url(const std::string& path) const { return server_.url(path); }
    std::optional<testing::SeenRequest> seen() { return server_.last_request(); }

    LoopbackHttpServer server_;
};

TEST_F(HttpClientWindowsTest, RequestSendsMethodHeadersAndBodyAndAnswersTheHeadInOrder) {
    auto reply = http_request(get(url("/echo"), [](HttpRequest& r) {
        r.method = "POST";
        r.headers = {{"X-Test", "1"}, {"Content-Type", "application/json"}, {"Accept", ""}};
        r.body = R"({"a":1})";
    }));
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->head.status, 201);
    EXPECT_EQ(reply->head.reason, "Created");
    EXPECT_EQ(reply->body, R"(echo:{"a":1})");
    EXPECT_EQ(reply->url, url("/echo"));
    std::vector<std::string> multi;
    for (const auto& [name, value] : reply->head.headers)
        if (name == "X-Multi") multi.push_back(value);
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));
    // Five bytes of "echo:" and seven of the JSON body make 12.
    EXPECT_EQ(reply->head.content_length(), 12u);

    auto request = seen();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->body, R"({"a":1})");
    // Names are looked up in lower case although they were sent as X-Test and Content-Type.
    EXPECT_EQ(request->headers["x-test"], "1");
    EXPECT_EQ(request->headers["content-type"], "application/json");
    EXPECT_FALSE(request->headers.contains("accept")) << "an empty value keeps the field out";
    EXPECT_EQ(request->headers["host"], "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpClientWindowsTest, RedirectsAreFollowedOnlyWhenAsked) {
    auto answered = http_request(get(url("/moved")));
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(answered->head.status, 302);

    // One of the two permitted hops is used: /moved answers with the relative Location /file, and
    // the reply's url must name the address reached in the end, in absolute form.
    auto followed = http_request(get(url("/moved"), [](HttpRequest& r) { r.follow_redirects = 2; }));
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->head.status, 200);
    EXPECT_EQ(followed->body, kFileBody);
    EXPECT_EQ(followed->url, url("/file"));
}

TEST_F(HttpClientWindowsTest, EachRuleEndsTheExchangeWithItsOwnFailure) {
    // An empty text means that only the failure's kind is compared, as for the scheme case.
    struct Case {
        const char* name;
        HttpRequest request;
        HttpFailure kind;
        std::string text;
    } cases[] = {
        {"head limit", get(url("/stall-head"), [](HttpRequest& r) { r.limits.head = 100ms; }), HttpFailure::NoHead,
         "no response within 100ms"},
        {"body cap", get(url("/file"), [](HttpRequest& r) { r.limits.max_body_bytes = 4; }), HttpFailure::TooLarge,
         "the body exceeds 4 bytes"},
        {"address",
         get(url("/file"),
             [](HttpRequest& r) { r.allow_address = [](std::string_view a) { return a != "127.0.0.1"; }; }),
         HttpFailure::Refused, "the address 127.0.0.1 is not allowed"},
        {"scheme", get("https://127.0.0.1:1/", [](HttpRequest& r) { r.schemes = HttpSchemes::Http; }),
         HttpFailure::Transfer, ""},
    };
    for (auto& c : cases) {
        // The count runs on across the cases, so each one compares with its own starting point.
        const int asked_before = server_.requests();
        auto reply = http_request(c.request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().text;
        if (!c.text.empty()) {
            EXPECT_EQ(reply.error().text, c.text) << c.name;
        }
        if (c.kind == HttpFailure::Refused) {
            EXPECT_EQ(server_.requests(), asked_before) << "a refused address is never asked";
        }
    }
}

TEST_F(HttpClientWindowsTest, StreamEndsWhenAHandlerSaysNoOrAnotherThreadStopsIt) {
    HttpStreamHandlers refusing;
    // A handler's refusal and a stop request must end in the same kind, Cancelled.
    refusing.on_head = [](const HttpHead&) { return false; };
    auto refused_head = http_stream(get(url("/file")), refusing);
    ASSERT_FALSE(refused_head);
    EXPECT_EQ(refused_head.error().kind, HttpFailure::Cancelled);

    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop.request_stop();
    });
    auto stopped = http_request(get(url("/stall-head")), stop.get_token());
    // The join comes before the assertions because a failing ASSERT returns at once, and
    // destroying a thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailure::Cancelled);
}

TEST_F(HttpClientWindowsTest, ARefusedConnectionSaysSo) {
    uint16_t port = 0;
    {
        LoopbackHttpServer closed;  // gone again: its port refuses
        port = closed.port();
    }
    auto reply = http_request(
        get("http://127.0.0.1:" + std::to_string(port) + "/", [](HttpRequest& r) { r.limits.connect = 5s; }));
    ASSERT_FALSE(reply);
    // An address turned down by allow_address has this kind too; the summary checked next is what
    // identifies a failed connection.
    EXPECT_EQ(reply.error().kind, HttpFailure::Refused) << reply.error().text;
    EXPECT_EQ(reply.error().summary, "Couldn't connect to server");
}

TEST_F(HttpClientWindowsTest, DownloadWritesTheFileWithItsDigestAndFailuresLeaveNoFile) {
    const auto file = root / "download.bin";
    uint64_t last_progress = 0;
    // The download starts at /moved, so it must follow the redirect without being told to. The
    // digest is given in upper case and must still match, while the result reports it in lower
    // case.
    auto request = download_of(url("/moved"), file, "B94D27B9934D3E08A52E52D7DA7DABFAC484EFE37A5380EE9088F7ACE2EFCDE9");
    request.on_progress = [&](uint64_t received, std::optional<uint64_t>) { last_progress = received; };
    auto done = http_download(request);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->bytes, 11u);
    EXPECT_EQ(done->sha256, kFileDigest);
    EXPECT_EQ(last_progress, 11u);
    EXPECT_EQ(slurp(file), kFileBody);

    struct Case {
        const char* path;
        std::optional<std::string> digest;
        HttpFailure kind;
    } failures[] = {{"/file", std::string(64, '0'), HttpFailure::Digest}, {"/missing", std::nullopt, HttpFailure::Status}};
    for (const auto& c : failures) {
        const auto target = root / "failed.bin";
        auto failed = http_download(download_of(url(c.path), target, c.digest));
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().kind, c.kind) << c.path << ": " << failed.error().text;
        EXPECT_FALSE(fs::exists(target)) << c.path;
    }
}

TEST(HttpUrls, ReferencesResolveAgainstTheirBaseAndHostsReadAsWritten) {
    // A resolved value of nullopt means the base can't be used. For "../c" on /a/b, the last
    // segment goes first, leaving /a/, then ".." removes a, which gives /c. A reference starting
    // with "//" takes only the scheme from its base, so port 8080 is dropped.
    const struct {
        const char* base;
        const char* reference;
        std::optional<std::string> resolved;
    } cases[] = {
        {"http://h/a/b?q", "/file", "http://h/file"},
        {"http://h/a/b", "c", "http://h/a/c"},
        {"http://h/a/b", "../c", "http://h/c"},
        {"http://h/a/b", "?x=1", "http://h/a/b?x=1"},
        {"http://h:8080/a", "//other/x", "http://other/x"},
        {"http://h/a", "HTTPS://elsewhere/./p/../q", "https://elsewhere/q"},
        {"http://h", "", "http://h/"},
        {"not a url", "/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_url(c.base, c.reference), c.resolved) << c.base << " + " << c.reference;

    // The host comes back in lower case and without its port, brackets or user part; text without
    // a scheme has no host.
    EXPECT_EQ(url_host("http://Example.COM:80/x"), "example.com");
    EXPECT_EQ(url_host("http://[::1]:18789/"), "::1");
    EXPECT_EQ(url_host("http://user@host/"), "host");
    EXPECT_EQ(url_host("no-scheme"), std::nullopt);
}

}  // namespace
}  // namespace kestrun::platform
