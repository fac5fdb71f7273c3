// The one HTTP client on every system (libcurl on Linux, WinHTTP on Windows) against a
// small loopback server of the tests (loopback_http_server.h) with one route per behaviour.
// Routes that stall hold until the test releases them; the test waits for the states the
// server reports, never for time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <thread>

#include "base/ascii.h"
#include "loopback_http_server.h"
#include "platform/http_client.h"
#include "platform/vm_host.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using kestrun::testing::LoopbackHttpServer;
using kestrun::testing::SeenRequest;
using kestrun::testing::slurp;
using Exchange = LoopbackHttpServer::Exchange;

const std::string kFileBody = [] {
    std::string body;
    for (int i = 0; body.size() < 100000; ++i) body += fmt::format("line {}\n", i);
    return body;
}();
// The SHA-256 of kFileBody in lower-case hex, the form in which a finished download reports its
// digest.
constexpr const char* kFileDigest = "1ebb7d117fd839cd451d1a75d0ceed043307b0e2a48f363196d8af85296086bb";

// "line 0\n" to "line 99\n", and the same text gzip-compressed.
const std::string kShortText = [] {
    std::string text;
    // Ten lines of 7 bytes and ninety of 8 make 790 bytes.
    for (int i = 0; i < 100; ++i) text += fmt::format("line {}\n", i);
    return text;
}();
// The length is given because the data holds NUL bytes: built from the pointer alone, the string
// would end at the first one. It has to be compressed anew when kShortText changes, as the
// compression test compares the decoded body with that text.
const std::string kShortTextGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x35\xd2\xbb\x6d\x43\x31\x0c\x40\xd1\xde\x53\x64\x04\x8b\xfa\x91\x03\xa5"
    "\x30\xf0\xe0\xfd\xcb\x20\xd0\x51\x75\x2b\x1d\x48\x22\x9f\xcf\xf7\xf7\xe7\xfd\x7a\xfe\xd3\x4e\xe2\xa4\x9f\x8c\x93"
    "\x79\xb2\x4e\xf6\x49\x9e\x94\xe3\x97\xe1\x34\x50\x23\x35\x54\x63\x35\x58\xa3\x35\x5c\xe3\x05\x2f\xee\xbd\x78\xc1"
    "\x0b\x5e\xf0\x82\x17\xbc\xe0\x05\xaf\xf3\x3a\xaf\xdf\x87\xf2\x3a\xaf\xf3\x3a\xaf\xf3\x3a\xaf\xf3\x06\x6f\xf0\x06"
    "\x6f\xdc\x9f\xe3\x0d\xde\xe0\x0d\xde\xe0\x0d\xde\xe4\x4d\xde\xe4\x4d\xde\xbc\xa3\xe0\x4d\xde\xe4\x4d\xde\xe4\x2d"
    "\xde\xe2\x2d\xde\xe2\x2d\xde\xba\xb3\xe5\x2d\xde\xe2\x2d\xde\xe6\x6d\xde\xe6\x6d\xde\xe6\x6d\xde\xbe\xcb\xc2\xdb"
    "\xbc\xcd\x4b\x5e\xf2\x92\x97\xbc\xe4\x25\x2f\x79\x79\xb7\x8f\x97\xbc\xe2\x15\xaf\x78\xc5\x2b\x5e\xf1\x8a\x57\xbc"
    "\xba\xeb\x5c\xaf\x3f\xcc\x3a\x07\xa6\x16\x03\x00\x00",
    209);

// Gives the status route its reason phrase. A number without a case of its own still gets a
// phrase, so the route can answer with it.
std::string reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// What Wine's WinHTTP does otherwise than Windows' (the checks that need Windows skip there).
constexpr const char* kWineReadsWholeBuffers =
    "Wine completes a read of a body only once its buffer is full or the body ends, and cannot end a request "
    "while such a read waits: pieces are not seen as they arrive";

// Gives each test a loopback server of its own with all routes in place, and a scratch folder. A
// test builds a request with get() or by hand, lets the client run it, then checks both ends: the
// client's reply or error, and through seen() the request as it reached the server. The routes
// that hold report a label such as "stall-head: holding", on which a test can wait before it acts.
class HttpClientTest : public kestrun::testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // A fatal failure here keeps the test's body from running, so a server that could not
        // listen shows as this one failure.
        ASSERT_TRUE(server_.listening());
        server_.route("/echo", [](Exchange& x) {
            // One field of its own name and two that share a name let a test see that repeats are
            // kept apart and that the order is kept.
            x.send(LoopbackHttpServer::answer(201, "Created", "echo:" + x.request.body,
                                              "A-First: a\r\nX-Multi: one\r\nX-Multi: two\r\n"));
        });
        server_.route("/form", [](Exchange& x) { x.send(LoopbackHttpServer::answer(200, "OK", "stored")); });
        server_.route("/status/*", [](Exchange& x) {
            // "/status/" is 8 characters long, so "/status/404" leaves "404"; the status, the
            // reason and the body "status 404" all follow from it.
            const int status = std::stoi(x.request.path.substr(8));
            // By the HTTP standard a 204 carries no body.
            const std::string body = status == 204 ? "" : "status " + std::to_string(status);
            const auto whole = LoopbackHttpServer::answer(status, reason_of(status), body);
            // The answer to HEAD is the head alone, so as many bytes as the body has are cut from
            // the end. For a 204 the body is empty and nothing is cut.
            x.send(x.request.method == "HEAD" ? whole.substr(0, whole.size() - body.size()) : whole);
        });
        server_.route("/moved", [](Exchange& x) {
            // The location is a path without a host, so a client that follows it has to resolve it
            // against the address it asked.
            x.send(LoopbackHttpServer::answer(302, "Found", "", "Location: /file\r\n"));
        });
        server_.route("/file", [](Exchange& x) { x.send(LoopbackHttpServer::answer(200, "OK", kFileBody)); });
        // Compressed only for a client that asks for it.
        server_.route("/text", [](Exchange& x) {
            if (x.request.header("accept-encoding").value_or("").find("gzip") == std::string::npos) {
                x.send(LoopbackHttpServer::answer(200, "OK", kShortText));
            } else {
                x.send(LoopbackHttpServer::answer(200, "OK", kShortTextGzip, "Content-Encoding: gzip\r\n"));
            }
        });
        server_.route("/pieces", [](Exchange& x) {
            std::string answer = LoopbackHttpServer::head(200, "OK", "Transfer-Encoding: chunked\r\n");
            // The head, five pieces and the empty chunk that ends the body leave in one send; into
            // how many reads they fall at the client is left open, and the tests must not count on
            // it.
            for (int n = 0; n < 5; ++n) answer += LoopbackHttpServer::chunk(fmt::format("piece{};", n));
            x.send(answer + LoopbackHttpServer::chunk(""));
        });
        // Pieces every few milliseconds until the client goes away.
        server_.route("/endless", [](Exchange& x) {
            if (!x.send(LoopbackHttpServer::head(200, "OK", "Transfer-Encoding: chunked\r\n"))) return;
            // A failed send means that the client has gone and ends the loop. The count bounds it
            // for a client that stays: 5000 rounds of at least 2 ms are ten seconds or more.
            for (int n = 0; n < 5000 && x.send(LoopbackHttpServer::chunk("tick;")); ++n)
                std::this_thread::sleep_for(2ms);
        });
        server_.route("/stall-head", [](Exchange& x) {
            // Nothing is sent before the hold, so a client sees a connection that took its request
            // and stays silent.
            x.hold("stall-head: holding");
            x.send(LoopbackHttpServer::answer(200, "OK", "late"));
        });
        // The head and the first piece go out in one write, then the route holds.
        server_.route("/stall-body", [](Exchange& x) {
            // Sent together, the head and "first;" leave no moment at which the server holds with
            // only one of them sent.
            x.send(LoopbackHttpServer::head(200, "OK", "Transfer-Encoding: chunked\r\n") +
                   LoopbackHttpServer::chunk("first;"));
            x.hold("stall-body: holding");
            // The empty chunk ends the body properly for a client that is still there after the
            // release.
            x.send(LoopbackHttpServer::chunk(""));
        });
        server_.route("/big", [](Exchange& x) {
            // 2048 bytes are twice the 1024 that the limit tests allow.
            x.send(LoopbackHttpServer::answer(200, "OK", std::string(2048, 'x'), "Content-Type: application/octet-stream\r\n"));
        });
        server_.route("/big-chunked", [](Exchange& x) {
            std::string answer = LoopbackHttpServer::head(200, "OK", "Transfer-Encoding: chunked\r\n");
            // Four chunks of 512 bytes make the same 2048 bytes as /big, but no length announces
            // them: the client can find the excess only by counting what arrives.
            for (int n = 0; n < 4; ++n) answer += LoopbackHttpServer::chunk(std::string(512, 'x'));
            x.send(answer + LoopbackHttpServer::chunk(""));
        });
    }
    void TearDown() override {
        // Comes first, while the server still stands: a route left in hold() by a cancelled or
        // timed-out request goes on only once it is released.
        server_.release();
        ScratchEnv::TearDown();
    }

    std::string url(std::string_view path) const { return server_.url(std::string(path)); }
    HttpRequest get(std::string_view path, HttpLimits limits = {}) const {
        HttpRequest request;
        request.url = url(path);
        request.limits = limits;
        return request;
    }
    // The newest request the server took. With none, an empty one stands in, so a check fails on
    // its values instead of reading an empty optional.
    SeenRequest seen() { return server_.last_request().value_or(SeenRequest{}); }

    LoopbackHttpServer server_;
};

TEST_F(HttpClientTest, RequestSendsMethodHeadersAndBodyAndAnswersTheHeadInOrder) {
    HttpRequest request;
    request.method = "POST";
    request.url = url("/echo");
    // The two empty values differ in kind: X-Empty is a field only this request names, while
    // Accept is one the client may send unasked, so leaving it out takes a step of its own.
    request.headers = {{"Content-Type", "application/json"}, {"X-Test", "1"}, {"X-Empty", ""}, {"Accept", ""}};
    request.body = R"({"a":1})";
    auto reply = http_request(request);
    ASSERT_TRUE(reply) << reply.error().text;

    const auto req = seen();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.body, R"({"a":1})");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.values("X-Test"), std::vector<std::string>{"1"});
    EXPECT_EQ(req.header("X-Empty"), std::nullopt) << "an empty value keeps the field out";
    EXPECT_EQ(req.header("Accept"), std::nullopt) << "also one the client would add itself";
    EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server_.port()));

    EXPECT_EQ(reply->head.status, 201);
    EXPECT_EQ(reply->head.reason, "Created");
    EXPECT_EQ(reply->body, R"(echo:{"a":1})");
    EXPECT_EQ(reply->url, url("/echo"));
    std::vector<std::string> fields;
    // The answer holds other fields too, such as its length, so only the three that the route set
    // are picked out. Collecting them in the order they come makes the comparison below one of
    // order as well.
    for (const auto& [name, value] : reply->head.headers) {
        if (name == "X-Multi" || name == "A-First") fields.push_back(name + "=" + value);
    }
    EXPECT_EQ(fields, (std::vector<std::string>{"A-First=a", "X-Multi=one", "X-Multi=two"}));
    // "echo:" and the 7 bytes of the request's body make 12, and the length read from the head has
    // to agree with the bytes received.
    EXPECT_EQ(reply->head.content_length(), reply->body.size());
}

// Each row has to come back as a reply and not as an error, 404 and 500 included. With follow at 0
// the 302 is itself the answer and the url stays /moved; with 2 the client goes on to /file, and
// the reply's url names that last address.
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
        {"GET", "/moved", 2, 200, kFileBody, "/file"},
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

// The parts of a multipart/form-data body, as the server received them.
struct FormPart {
    std::string disposition, content_type, content;
};
// Takes a multipart body with exactly one part to pieces, and answers nothing when its frame is
// not as expected. The boundary is read from the Content-Type up to the end of the field, so it
// has to stand last there and without quotes. A second part would not be noticed as such, but
// would end up inside the content and fail the caller's comparison.
std::optional<FormPart> only_part(const SeenRequest& request) {
    const auto type = request.header("Content-Type").value_or("");
    const auto at = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || at == std::string::npos) return std::nullopt;
    // "boundary=" has 9 characters. In the body each delimiter is the boundary with two dashes
    // before it, and the last one has two more behind it.
    const std::string boundary = "--" + type.substr(at + 9);
    const auto& body = request.body;
    const auto head_start = body.find(boundary + "\r\n");
    // A search that starts from npos finds nothing, so a miss in one step carries over to the next
    // ones and a single check after them is enough.
    const auto head_end = body.find("\r\n\r\n", head_start);
    const auto end = body.find("\r\n" + boundary + "--", head_end);
    // The first delimiter has to open the body: text before it would move head_start away from 0,
    // and the offsets below count from the body's start.
    if (head_start != 0 || head_end == std::string::npos || end == std::string::npos) return std::nullopt;
    FormPart part;
    // The content starts behind the 4 bytes of the blank line and stops before the line break that
    // belongs to the closing delimiter. Binary content keeps its own line breaks this way.
    part.content = body.substr(head_end + 4, end - head_end - 4);
    // Skips the delimiter and its line break, which leaves the part's field lines without the
    // blank line that ends them.
    const auto head = body.substr(boundary.size() + 2, head_end - boundary.size() - 2);
    for (size_t start = 0; start < head.size();) {
        auto line_end = head.find("\r\n", start);
        if (line_end == std::string::npos) line_end = head.size();
        const auto line = head.substr(start, line_end - start);
        // 21 and 14 are the lengths of the two prefixes, the colon and the space included. The
        // match is exact in letter case and spacing, so a client that writes these fields
        // otherwise leaves them empty here.
        if (line.starts_with("Content-Disposition: ")) part.disposition = line.substr(21);
        if (line.starts_with("Content-Type: ")) part.content_type = line.substr(14);
        // On the last line line_end is the head's size, so this steps past it and ends the loop.
        start = line_end + 2;
    }
    return part;
}

TEST_F(HttpClientTest, AFormFileIsSentAsItsOwnPart) {
    HttpRequest form;
    form.method = "POST";
    form.url = url("/form");
    // The length is given because the bytes start with a NUL. That byte and the 0xff, which is no
    // valid UTF-8, would show a client that treats the content as text.
    const std::string bytes("\x00\x01sealed\xff", 9);
    form.form_file = HttpFormFile{"file", "memory-backup.enc", "application/octet-stream", bytes};
    auto stored = http_request(form);
    ASSERT_TRUE(stored) << stored.error().text;
    EXPECT_EQ(stored->body, "stored");
    const auto part = only_part(seen());
    ASSERT_TRUE(part) << seen().body;
    EXPECT_EQ(part->disposition, "form-data; name=\"file\"; filename=\"memory-backup.enc\"");
    EXPECT_EQ(part->content_type, "application/octet-stream");
    EXPECT_EQ(part->content, bytes);
}

// A part read as it is sent: every byte arrives in order, each read asked for no more than
// the client's buffer; a source that cannot go on ends the exchange as such.
TEST_F(HttpClientTest, AFormFileFromASourceIsReadAsItIsSent) {
    // Runs the same upload twice: once with a source that gives all of kFileBody, once with one
    // that stops after three pieces, at most 3000 of the 100001 bytes.
    struct Case {
        size_t fail_after;  // pieces given before the source fails; 0: never
        std::optional<HttpFailure> failure;
    } cases[] = {{0, std::nullopt}, {3, HttpFailure::Body}};
    for (const auto& c : cases) {
        // Both are declared inside the loop because the source changes them by reference: each
        // case starts from the first byte, and they outlive the request that reads them.
        size_t offset = 0, pieces = 0;
        HttpBodySource source;
        source.size = kFileBody.size();
        // The source's contract as used here: fill at most the buffer given and answer the number
        // of bytes, or answer nothing when it cannot go on. An empty answer is a failure and
        // differs from 0, which is what this one gives once all is read.
        source.read = [&](std::span<char> buffer) -> std::optional<size_t> {
            if (c.fail_after != 0 && pieces == c.fail_after) return std::nullopt;
            // Capping a piece at 1000 bytes forces many reads even when the client offers a large
            // buffer. The last piece is the rest: after 100 full ones, 1 byte.
            const size_t n = std::min<size_t>({buffer.size(), 1000, kFileBody.size() - offset});
            std::copy_n(kFileBody.data() + offset, n, buffer.data());
            offset += n;
            ++pieces;
            return n;
        };
        HttpRequest form;
        form.method = "POST";
        form.url = url("/form");
        form.form_file = HttpFormFile{"file", "memory-backup.enc", "application/octet-stream", {}, source};
        auto stored = http_request(form);
        if (c.failure) {
            ASSERT_FALSE(stored);
            // A source that gives up is told apart from a broken connection by its own kind, Body.
            EXPECT_EQ(stored.error().kind, *c.failure) << stored.error().text;
            continue;
        }
        ASSERT_TRUE(stored) << stored.error().text;
        EXPECT_EQ(stored->body, "stored");
        const auto part = only_part(seen());
        ASSERT_TRUE(part) << seen().body.size();
        EXPECT_EQ(part->content, kFileBody);
        // 100001 / 1000 is 100 in whole numbers. No piece is larger than 1000 bytes, so fewer
        // reads could not have carried the whole body.
        EXPECT_GE(pieces, kFileBody.size() / 1000);
    }
}

TEST_F(HttpClientTest, CompressionIsAskedForOnlyWhenAcceptedAndUndone) {
    // The plain request stands before the skip, so it is checked under Wine too. It asks for no
    // compression, and the route then has to answer with the text as it is.
    auto plain = http_request(get("/text"));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(seen().header("Accept-Encoding"), std::nullopt);
    EXPECT_EQ(plain->body, kShortText);

    if (testing::running_under_wine())
        GTEST_SKIP() << "Wine's WinHTTP ignores WINHTTP_OPTION_DECOMPRESSION: it asks for no compression";
    auto request = get("/text");
    request.compression = HttpCompression::Accept;
    auto decoded = http_request(request);
    ASSERT_TRUE(decoded) << decoded.error().text;
    // The codings the client names are left open, as long as it names some; the equal text below
    // shows that whatever the server applied was undone.
    EXPECT_NE(seen().header("Accept-Encoding").value_or(""), "");
    EXPECT_EQ(decoded->body, kShortText);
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
        // Pieces in a row count as one entry, because how the bytes are split between calls
        // depends on how they arrive. A head reported a second time, or after the body began,
        // would still add an entry and fail the comparison.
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
    // The handler's answer to the head.
    HttpStreamHandlers refusing;
    // Refusing the head ends the exchange as Cancelled, the same kind that a stop request gives,
    // although the server answered properly.
    refusing.on_head = [](const HttpHead&) { return false; };
    auto refused_head = http_stream(get("/file"), refusing);
    ASSERT_FALSE(refused_head);
    EXPECT_EQ(refused_head.error().kind, HttpFailure::Cancelled);

    // A stop request while the peer sends nothing wakes the exchange at once: before the
    // head, and after the first piece. Wine's WinHTTP may wait for the next piece inside
    // the read call itself, in the caller's thread, where no stop reaches it.
    std::vector<std::string> stalls{"/stall-head"};
    if (!testing::running_under_wine()) stalls.emplace_back("/stall-body");
    for (const std::string& path : stalls) {
        // Declared before the thread that uses it, so it is destroyed after that thread has been
        // joined at the end of each round.
        std::stop_source stop;
        std::jthread stopper([&] {
            // The route's label is its path without the slash, with ": holding" added:
            // "/stall-head" waits for "stall-head: holding". Stopping only then makes sure that
            // the exchange is under way and waiting, not still connecting.
            if (server_.wait_until_reached(path.substr(1) + ": holding")) stop.request_stop();
        });
        auto cancelled = http_stream(get(path), {}, stop.get_token());
        ASSERT_FALSE(cancelled) << path;
        EXPECT_EQ(cancelled.error().kind, HttpFailure::Cancelled) << path;
    }

    // Already stopped: nothing is waited for.
    std::stop_source stopped_before;
    stopped_before.request_stop();
    // This route holds until TearDown, so the call can come back only because of the stop that was
    // requested before it.
    auto never = http_request(get("/stall-head"), stopped_before.get_token());
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, HttpFailure::Cancelled);
}

TEST_F(HttpClientTest, StreamEndsWhenTheBodyHandlerSaysNo) {
    if (testing::running_under_wine()) GTEST_SKIP() << kWineReadsWholeBuffers;
    int pieces = 0;
    HttpStreamHandlers handlers;
    // True for the first two pieces and false for the third. That the count stays at 3 shows that
    // no piece is handed over after a refusal, although the route goes on sending; the status 200
    // shows that the error keeps what the head had already said.
    handlers.on_body = [&](std::string_view) { return ++pieces < 3; };
    auto stopped = http_stream(get("/endless"), handlers);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailure::Cancelled);
    EXPECT_EQ(stopped.error().status, 200);
    EXPECT_EQ(pieces, 3);
}

// Where each rule of a case fires, and what it must say.
struct LimitCase {
    std::string name;
    std::string path;
    HttpLimits limits;
    HttpFailure kind;
    std::optional<long> status;           // nothing: left open
    std::optional<std::string> received;  // nothing: left open
    std::string text;                     // the start of the error's text
    std::string summary = {};             // the failure's class, where the text varies
};

// Runs each case as a stream, not as a whole request, because a failed request answers only its
// error: the handler is what lets the test see the bytes that got through before the limit fired.
// The caller builds the request from the case, and every exchange has to fail.
void expect_each_limit(const std::vector<LimitCase>& cases, const std::function<HttpRequest(const LimitCase&)>& request) {
    for (const auto& c : cases) {
        std::string received;
        HttpStreamHandlers handlers;
        handlers.on_body = [&](std::string_view piece) {
            received += piece;
            return true;
        };
        auto end = http_stream(request(c), handlers);
        ASSERT_FALSE(end) << c.name;
        EXPECT_EQ(end.error().kind, c.kind) << c.name << ": " << end.error().text;
        // Any text starts with an empty one, so a case that leaves its text empty is not checked
        // here and relies on its summary.
        EXPECT_TRUE(end.error().text.starts_with(c.text)) << c.name << ": " << end.error().text;
        if (!c.summary.empty()) {
            EXPECT_EQ(end.error().summary, c.summary) << c.name << ": " << end.error().text;
        }
        // A 0 is checked like any other status and stands for no head received; only a case
        // without a value is passed over.
        if (c.status) {
            EXPECT_EQ(end.error().status, *c.status) << c.name;
        }
        if (c.received) {
            EXPECT_EQ(received, *c.received) << c.name;
        }
        // Holds for the cases without a body limit too, whose routes send a few bytes at most. For
        // /big-chunked it means that of the 2048 bytes sent no more than the 1024 allowed may
        // reach the handler.
        EXPECT_LE(received.size(), 1024u) << c.name;
    }
}

// Each rule fires in a state the server holds on purpose: before any answer (the route
// never answers), or with the whole answer sent, so the status and the bytes received are
// known whatever the machine's load. The total limit also spans name resolution and the
// connection: libcurl's text names the step it fell in ("Connection timed out after 31
// milliseconds" on a busy machine), so that case checks the failure's class instead.
TEST_F(HttpClientTest, EachLimitEndsTheExchangeWithItsOwnFailure) {
    // The first four rows meet a route that stays silent, so their status is 0 and nothing is
    // received. /big announces its 2048 bytes, so it has to be refused on the head alone, before
    // any byte is handed over. /big-chunked announces no length, so part of it may be handed over
    // before the count passes 1024, and how much is left open.
    expect_each_limit(
        {
            {"head", "/stall-head", {.head = 30ms}, HttpFailure::NoHead, 0, "", "no response within 30ms"},
            {"total", "/stall-head", {.total = 30ms}, HttpFailure::TimedOut, 0, "", "", "Timeout was reached"},
            {"idle", "/stall-head", {.idle = 30ms}, HttpFailure::Idle, 0, "", "no data received for 30ms"},
            {"low speed",
             "/stall-head",
             {.low_speed_bytes = 1, .low_speed_window = 30ms},
             HttpFailure::TooSlow,
             0,
             "",
             "Operation too slow: less than 1 bytes received within 30ms"},
            {"announced body", "/big", {.max_body_bytes = 1024}, HttpFailure::TooLarge, 200, "",
             "the body exceeds 1024 bytes"},
            {"streamed body", "/big-chunked", {.max_body_bytes = 1024}, HttpFailure::TooLarge, 200, std::nullopt,
             "the body exceeds 1024 bytes"},
        },
        [&](const LimitCase& c) { return get(c.path, c.limits); });
}

// The route sends the head and the first piece in one write, then holds. A rule that
// counts from the start (idle and low speed without a head limit) may fire before or
// after that write arrives; those cases leave the status and the bytes open.
TEST_F(HttpClientTest, EachLimitEndsTheExchangeWhileTheBodyStalls) {
    if (testing::running_under_wine()) GTEST_SKIP() << kWineReadsWholeBuffers;
    // The second row can name its status and bytes because it also sets a head limit: the idle
    // time then counts only from the head on, and the head came in one write with "first;". The
    // other two count from the start and may fire before that write is read.
    expect_each_limit(
        {
            {"idle while the body stalls", "/stall-body", {.idle = 30ms}, HttpFailure::Idle, std::nullopt, std::nullopt,
             "no data received for 30ms"},
            {"idle after the head", "/stall-body", {.head = 10s, .idle = 30ms}, HttpFailure::Idle, 200, "first;",
             "no data received for 30ms"},
            {"low speed while the body stalls",
             "/stall-body",
             {.low_speed_bytes = 1, .low_speed_window = 30ms},
             HttpFailure::TooSlow,
             std::nullopt,
             std::nullopt,
             "Operation too slow: less than 1 bytes received within 30ms"},
        },
        [&](const LimitCase& c) { return get(c.path, c.limits); });
}

TEST_F(HttpClientTest, WaitingForTheHeadIsNotIdle) {
    // The head comes only after more than the idle limit: until then only the head limit
    // counts. The route is released some while after it started holding; the body follows
    // the head at once, well within the idle limit even on a busy machine.
    std::jthread releaser([this] {
        if (!server_.wait_until_reached("stall-head: holding")) return;
        // 900 ms are twice the idle limit of 450 ms. If the wait for the head counted as idle, the
        // request would have failed well before the release.
        std::this_thread::sleep_for(900ms);
        server_.release();
    });
    auto late = http_request(get("/stall-head", {.head = 10s, .idle = 450ms}));
    ASSERT_TRUE(late) << late.error().text;
    EXPECT_EQ(late->body, "late");
}

TEST_F(HttpClientTest, ASteadyLineIsNotSlow) {
    if (testing::running_under_wine()) GTEST_SKIP() << kWineReadsWholeBuffers;
    // Pieces every few milliseconds keep every window above its minimum.
    int pieces = 0;
    HttpStreamHandlers handlers;
    // The handler ends the stream at the fortieth piece, as the route itself would go on far
    // longer.
    handlers.on_body = [&](std::string_view) { return ++pieces < 40; };
    // "tick;" has 5 bytes, so a single piece within a window of 500 ms already meets the minimum
    // of 5.
    auto steady = http_stream(get("/endless", {.idle = 2s, .low_speed_bytes = 5, .low_speed_window = 500ms}), handlers);
    ASSERT_FALSE(steady);
    // Cancelled is the good end here, as it comes from the handler; Idle or TooSlow would mean
    // that a limit fired on a line that kept sending.
    EXPECT_EQ(steady.error().kind, HttpFailure::Cancelled) << steady.error().text;
}

TEST_F(HttpClientTest, RulesOnTheAddressAndSchemeRefuseBeforeAnythingIsAsked) {
    struct Case {
        const char* name;
        HttpRequest request;
        HttpFailure kind;
        std::string text;
        std::string summary;
    };
    HttpRequest address = get("/file");
    // The rule is given the numeric address and answers whether it may be used. Refusing the very
    // address the server listens on proves that the rule is asked before the request goes out.
    address.allow_address = [](std::string_view a) { return a != "127.0.0.1"; };
    HttpRequest ftp;
    ftp.url = "ftp://127.0.0.1/";
    ftp.schemes = HttpSchemes::Http;
    HttpRequest https;
    // Only plain http is allowed for this request, so the scheme has to be turned down. The text
    // and the summary are left unchecked for this row, and only the kind has to match.
    https.url = "https://127.0.0.1:1/";
    https.schemes = HttpSchemes::Http;
    const Case cases[] = {
        {"address", address, HttpFailure::Refused, "the address 127.0.0.1 is not allowed", ""},
        {"other scheme", ftp, HttpFailure::Transfer, "", "Unsupported protocol"},
        {"https when only http", https, HttpFailure::Transfer, "", ""},
    };
    for (const auto& c : cases) {
        // The server counts over the whole test, so each case compares with the count just before
        // it.
        const int asked_before = server_.requests();
        auto reply = http_request(c.request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, c.kind) << c.name << ": " << reply.error().text;
        if (!c.text.empty()) {
            EXPECT_EQ(reply.error().text, c.text) << c.name;
        }
        if (!c.summary.empty()) {
            EXPECT_EQ(reply.error().summary, c.summary) << c.name;
        }
        EXPECT_EQ(server_.requests(), asked_before) << c.name << ": nothing is asked";
    }
}

// A value that ends its line early would add fields of its own (a token read with its
// CR LF, say): the request is refused whole, naming the field and never its value.
TEST_F(HttpClientTest, FieldsThatWouldEndTheirLineAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        HttpHeaders headers;
        std::optional<HttpFormFile> form;
        std::string text;
    };
    // The length of 3 keeps the NUL and the "b" behind it; without it the value would be just "a"
    // and a field like any other.
    const std::string nul("a\0b", 3);
    // The rows cover a line break of either kind, alone or paired, at the end of a value or within
    // it, and a NUL. A name that is empty or holds a break gets a text without the name, since
    // there is none fit to print. The last row puts the break into a form part's file name, which
    // is written into a field line of the part.
    const Case cases[] = {
        {"CR LF in a value", {{"Authorization", "Bearer t0k\r\nX-Injected: 1"}}, std::nullopt,
         "the value of the header field Authorization holds a line break or a NUL character"},
        {"LF alone", {{"X-Test", "1"}, {"X-Token", "t0k\nX-Injected: 1"}}, std::nullopt,
         "the value of the header field X-Token holds a line break or a NUL character"},
        {"CR alone", {{"X-Token", "t0k\r"}}, std::nullopt,
         "the value of the header field X-Token holds a line break or a NUL character"},
        {"NUL", {{"X-Token", nul}}, std::nullopt,
         "the value of the header field X-Token holds a line break or a NUL character"},
        {"a name with a colon", {{"X-Injected: 1\r\nX-A", "1"}}, std::nullopt,
         "a header field's name holds a line break or a NUL character"},
        {"an empty name", {{"", "1"}}, std::nullopt, "a header field's name holds a line break or a NUL character"},
        {"a form file name", {}, HttpFormFile{"file", "a.enc\r\nContent-Type: text/html", "application/octet-stream", "x"},
         "the form part's name, file name or content type holds a line break or a NUL character"},
    };
    for (const auto& c : cases) {
        HttpRequest request = get("/echo");
        request.method = "POST";
        request.headers = c.headers;
        request.form_file = c.form;
        // A request carries either a form or a plain body, so the body is set only for the rows
        // without a form.
        if (!c.form) request.body = "x";
        const int asked_before = server_.requests();
        auto reply = http_request(request);
        ASSERT_FALSE(reply) << c.name;
        EXPECT_EQ(reply.error().kind, HttpFailure::Field) << c.name;
        EXPECT_EQ(reply.error().text, c.text) << c.name;
        // "t0k" is the part of the values that plays the secret; an error's text may end up in a
        // log, so it must not appear there.
        EXPECT_EQ(reply.error().text.find("t0k"), std::string::npos) << c.name;
        EXPECT_EQ(server_.requests(), asked_before) << c.name << ": nothing is sent";
    }
    // The same fields, whole, go out as they are.
    HttpRequest fine = get("/echo");
    fine.headers = {{"Authorization", "Bearer t0k"}};
    // Shows that it was the line break that was refused, and not the field or its value.
    ASSERT_TRUE(http_request(fine));
    EXPECT_EQ(seen().header("Authorization"), "Bearer t0k");
}

TEST_F(HttpClientTest, RefusedConnectionSaysSo) {
    auto port = free_loopback_port();  // free a moment ago: nothing listens there
    ASSERT_TRUE(port) << port.error();
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/", *port);
    request.schemes = HttpSchemes::Http;
    // With a proxy set on the machine, the connection would go to the proxy, whose answer would
    // hide the refusal.
    request.proxy = HttpProxy::Never;
    request.limits.connect = 5s;
    auto reply = http_request(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailure::Refused) << reply.error().text;
    // No head was received, so there is no status to report.
    EXPECT_EQ(reply.error().status, 0);
    EXPECT_EQ(reply.error().summary, "Couldn't connect to server");
    EXPECT_FALSE(reply.error().text.empty());
}

TEST_F(HttpClientTest, DownloadWritesTheFileReportsProgressAndItsDigest) {
    const auto file = root / "download.bin";
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
    HttpDownload download;
    // The download starts at the redirect and sets no number of redirects itself, so by default it
    // has to follow /moved to /file for the body to match.
    download.url = url("/moved");
    download.file = file;
    download.expected_sha256 = std::string(kFileDigest);
    // The expected digest is given in upper case while the result is compared with the lower-case
    // one: the check has to ignore the case of the hex digits.
    for (auto& c : *download.expected_sha256) c = ascii_upper_char(c);
    download.on_progress = [&](uint64_t received, std::optional<uint64_t> total) { progress.emplace_back(received, total); };
    auto done = http_download(download);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->bytes, kFileBody.size());
    EXPECT_EQ(done->sha256, kFileDigest);
    EXPECT_EQ(slurp(file), kFileBody);
    ASSERT_FALSE(progress.empty());
    // The pairs compare by the bytes received first and by the total second, where a missing total
    // sorts before a known one. Progress may therefore repeat a count, but never fall back.
    EXPECT_TRUE(std::ranges::is_sorted(progress));
    // The last report has to be the complete one, 100001 of 100001 bytes, so that a display ends
    // at its full mark.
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
    // The three rows fail at different points: the digest only once the whole body is there, the
    // status as soon as the head is read, and the slow line before any answer.
    const Case cases[] = {
        {"/file", std::string(64, '0'), {}, HttpFailure::Digest,
         "SHA-256 mismatch: expected " + std::string(64, '0') + ", got " + kFileDigest},
        {"/status/404", std::nullopt, {}, HttpFailure::Status, "HTTP 404"},
        {"/stall-head", std::nullopt, {.low_speed_bytes = 1, .low_speed_window = 30ms}, HttpFailure::TooSlow,
         "Operation too slow: less than 1 bytes received within 30ms"},
    };
    for (const auto& c : cases) {
        // All rows use the same path, and each one checks that nothing is left there, so the next
        // starts without the file.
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

// Differs from the failures above in that the head and "first;" have been sent when the limit
// fires, so a part of the body may already have been written and has to go again.
TEST_F(HttpClientTest, ADownloadWhoseBodyStallsLeavesNoPartOfIt) {
    if (testing::running_under_wine()) GTEST_SKIP() << kWineReadsWholeBuffers;
    const auto file = root / "download.bin";
    HttpDownload download;
    download.url = url("/stall-body");
    download.file = file;
    download.limits = {.low_speed_bytes = 1, .low_speed_window = 30ms};
    auto done = http_download(download);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, HttpFailure::TooSlow);
    EXPECT_EQ(done.error().text, "Operation too slow: less than 1 bytes received within 30ms");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Needs no server, since both functions only work on text. A path replaces the base's path and
// query, "?x=1" keeps the path, and "//other/x" keeps nothing but the scheme, so port 8080 is
// gone. "/./p/../q" shrinks to "/q", the scheme comes out in lower case, and an empty path becomes
// "/". A base that is no URL gives nothing.
TEST(HttpUrls, ReferencesResolveAgainstTheirBaseAndHostsReadAsWritten) {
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

    // The host comes without its port, without the user part and without the brackets of an IPv6
    // address, in lower case; text without a scheme has no host.
    EXPECT_EQ(url_host("http://Example.COM:80/x"), "example.com");
    EXPECT_EQ(url_host("http://[::1]:18789/"), "::1");
    EXPECT_EQ(url_host("http://user@host/"), "host");
    EXPECT_EQ(url_host("no-scheme"), std::nullopt);
}

}  // namespace
}  // namespace kestrun::platform
