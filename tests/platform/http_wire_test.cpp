#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_wire.h"

namespace kestrun::platform::http_wire {
namespace {

using HeadRead = std::expected<RequestHead, HttpServerResponse>;

struct ReadOutcome {
    std::optional<HeadRead> read;
    size_t fed = 0;  // bytes fed when the reader answered (all of them when it did not)
};

// Feeds `text` whole, or one byte at a time asking for the head after each.
ReadOutcome read_whole(RequestReader& reader, std::string_view text) {
    reader.feed(text);
    return {reader.read_head(), text.size()};
}
ReadOutcome read_bytewise(RequestReader& reader, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        reader.feed(text.substr(i, 1));
        if (auto read = reader.read_head()) return {std::move(read), i + 1};
    }
    return {std::nullopt, text.size()};
}

struct HeadCase {
    const char* what;
    std::string text;  // a head with its blank line
    int refused = 0;   // the status refusing it ("bad request"); 0: read
    std::string method{}, path{}, query{};
    HttpHeaders headers{};
    size_t content_length = 0;
    bool keep_alive = true;
    bool go_ahead = false;
};

const HeadCase kHeads[] = {
    {.what = "a plain GET", .text = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:80\r\n\r\n", .method = "GET",
     .path = "/index.html", .headers = {{"host", "127.0.0.1:80"}}},
    {.what = "query kept undecoded, body length", .text = "POST /__bridge/invoke?key=a%20b&x HTTP/1.1\r\nContent-Length: 12\r\n\r\n",
     .method = "POST", .path = "/__bridge/invoke", .query = "key=a%20b&x", .headers = {{"content-length", "12"}},
     .content_length = 12},
    {.what = "names lower-cased, values trimmed, duplicates kept in order",
     .text = "PUT /x HTTP/1.1\r\nX-Kestrun-Key: \t abc \t\r\nAccept: a\r\nACCEPT:b\r\nEmpty:\r\n\r\n", .method = "PUT",
     .path = "/x", .headers = {{"x-kestrun-key", "abc"}, {"accept", "a"}, {"accept", "b"}, {"empty", ""}}},
    {.what = "any method word", .text = "get / HTTP/1.1\r\n\r\n", .method = "get", .path = "/"},
    {.what = "the same length twice", .text = "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\n",
     .method = "POST", .path = "/", .headers = {{"content-length", "3"}, {"content-length", "003"}}, .content_length = 3},
    {.what = "1.1 closes on request", .text = "GET / HTTP/1.1\r\nConnection: Keep-Alive, Close\r\n\r\n", .method = "GET",
     .path = "/", .headers = {{"connection", "Keep-Alive, Close"}}, .keep_alive = false},
    {.what = "1.0 closes by default", .text = "GET / HTTP/1.0\r\n\r\n", .method = "GET", .path = "/", .keep_alive = false},
    {.what = "1.0 kept alive on request", .text = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", .method = "GET",
     .path = "/", .headers = {{"connection", "keep-alive"}}},
    {.what = "a body waits for the go-ahead", .text = "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n",
     .method = "POST", .path = "/", .headers = {{"expect", "100-Continue"}, {"content-length", "1"}},
     .content_length = 1, .go_ahead = true},
    {.what = "no go-ahead without a body", .text = "POST / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", .method = "POST",
     .path = "/", .headers = {{"expect", "100-continue"}}},
    {.what = "chunked bodies", .text = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", .refused = 501},
    {.what = "any transfer coding", .text = "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", .refused = 501},
    {.what = "two lengths", .text = "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", .refused = 400},
    {.what = "a signed length", .text = "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", .refused = 400},
    {.what = "an empty length", .text = "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", .refused = 400},
    {.what = "a list of lengths", .text = "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", .refused = 400},
    {.what = "a 19-digit length", .text = "POST / HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n", .refused = 400},
    {.what = "a folded header", .text = "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", .refused = 400},
    {.what = "a folded header (tab)", .text = "GET / HTTP/1.1\r\nX-A: 1\r\n\t2\r\n\r\n", .refused = 400},
    {.what = "a header without a colon", .text = "GET / HTTP/1.1\r\nHost\r\n\r\n", .refused = 400},
    {.what = "an empty header name", .text = "GET / HTTP/1.1\r\n: x\r\n\r\n", .refused = 400},
    {.what = "space before the colon", .text = "GET / HTTP/1.1\r\nHost : x\r\n\r\n", .refused = 400},
    {.what = "two words", .text = "GET /\r\n\r\n", .refused = 400},
    {.what = "four words", .text = "GET / HTTP/1.1 x\r\n\r\n", .refused = 400},
    {.what = "two spaces", .text = "GET  / HTTP/1.1\r\n\r\n", .refused = 400},
    {.what = "no method", .text = " / HTTP/1.1\r\n\r\n", .refused = 400},
    {.what = "an absolute target", .text = "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", .refused = 400},
    {.what = "another version", .text = "GET / HTTP/2.0\r\n\r\n", .refused = 400},
    {.what = "a blank line first", .text = "\r\nGET / HTTP/1.1\r\n\r\n", .refused = 400},
};

void expect_case(const HeadCase& c, const ReadOutcome& outcome, const char* how) {
    SCOPED_TRACE(testing::Message() << c.what << " (" << how << ")");
    ASSERT_TRUE(outcome.read.has_value());
    EXPECT_EQ(outcome.fed, c.text.size()) << "answered before the blank line was in";
    const HeadRead& read = *outcome.read;
    if (c.refused) {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().status, c.refused);
        EXPECT_EQ(read.error().body, "bad request");
        return;
    }
    ASSERT_TRUE(read.has_value()) << read.error().status;
    EXPECT_EQ(read->head.method, c.method);
    EXPECT_EQ(read->head.path, c.path);
    EXPECT_EQ(read->head.query, c.query);
    EXPECT_EQ(read->head.headers, c.headers);
    EXPECT_EQ(read->head.content_length, c.content_length);
    EXPECT_EQ(read->keep_alive, c.keep_alive);
    EXPECT_EQ(read->wants_go_ahead, c.go_ahead);
}

// Every head gives the same answer whether it arrives whole or a byte at a time, and only
// once its blank line is in.
TEST(HttpWireRequestReader, HeadsAreReadOrRefusedTheSameWholeOrByteByByte) {
    for (const auto& c : kHeads) {
        RequestReader whole(16 * 1024), bytewise(16 * 1024);
        expect_case(c, read_whole(whole, c.text), "whole");
        expect_case(c, read_bytewise(bytewise, c.text), "byte by byte");
        if (!c.refused) {
            EXPECT_FALSE(bytewise.has_input()) << c.what << ": the head is taken with its blank line";
        }
    }
}

// The head limit counts the bytes before the blank line; without one, the head is refused
// as soon as more than the limit has come.
TEST(HttpWireRequestReader, HeadLimitRefusesWith431AsSoonAsItIsPassed) {
    constexpr size_t kLimit = 64;
    const auto line_of = [](size_t bytes) {  // a request line of exactly `bytes`
        const std::string frame = "GET / HTTP/1.1";
        return "GET /" + std::string(bytes - frame.size(), 'a') + " HTTP/1.1";
    };
    const struct {
        const char* what;
        std::string text;
        std::optional<int> status;  // nothing: incomplete
        size_t fed;                 // bytes fed when the reader answered, byte by byte
    } cases[] = {
        {"within the limit with its blank line", line_of(kLimit - 4) + "\r\n\r\n", 200, kLimit},
        {"one byte over", line_of(kLimit + 1) + "\r\n\r\n", 431, kLimit + 1},
        {"unfinished at the limit", line_of(kLimit), std::nullopt, kLimit},
        {"line feeds only, never finished", "GET / HTTP/1.1\nHost: a\n\n" + std::string(kLimit, '\n'), 431, kLimit + 1},
    };
    const auto status_of = [](const ReadOutcome& outcome) -> std::optional<int> {
        if (!outcome.read) return std::nullopt;
        return outcome.read->has_value() ? 200 : outcome.read->error().status;
    };
    for (const auto& c : cases) {
        RequestReader whole(kLimit), bytewise(kLimit);
        EXPECT_EQ(status_of(read_whole(whole, c.text)), c.status) << c.what;
        const auto outcome = read_bytewise(bytewise, c.text);
        EXPECT_EQ(status_of(outcome), c.status) << c.what;
        EXPECT_EQ(outcome.fed, c.fed) << c.what;
        if (c.status == 431) {
            EXPECT_EQ(outcome.read->error().body, "request head too large");
        }
    }
    // A head of exactly the limit is read when its blank line comes with it.
    RequestReader at_limit(kLimit);
    EXPECT_EQ(status_of(read_whole(at_limit, line_of(kLimit) + "\r\n\r\n")), 200);
}

// A body is handed over once whole; what follows it is the next request, which the same
// reader reads after it.
TEST(HttpWireRequestReader, BodiesAndPipelinedRequestsAreCutAtTheirLengths) {
    const std::string wire =
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
        "GET /b HTTP/1.1\r\n\r\n"
        "POST /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    const std::vector<std::pair<std::string, std::string>> expected{{"/a", "hello"}, {"/b", ""}, {"/c", "xyz"}};
    for (size_t piece : {wire.size(), size_t{1}, size_t{7}}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        RequestReader reader(16 * 1024);
        std::vector<std::pair<std::string, std::string>> seen;
        std::optional<RequestHead> head;
        for (size_t at = 0; at < wire.size(); at += piece) {
            reader.feed(std::string_view(wire).substr(at, piece));
            for (;;) {
                if (!head) {
                    auto read = reader.read_head();
                    if (!read) break;
                    ASSERT_TRUE(read->has_value());
                    head = std::move(**read);
                }
                auto body = reader.read_body(head->head.content_length);
                if (!body) break;
                seen.emplace_back(head->head.path, *body);
                head.reset();
            }
        }
        EXPECT_EQ(seen, expected);
        EXPECT_FALSE(reader.has_input());
    }
}

HeadVerdict verdict(std::optional<HttpServerResponse> refusal, size_t body_limit) {
    HeadVerdict v;
    v.refusal = std::move(refusal);
    v.body_limit = body_limit;
    return v;
}

TEST(HttpWireHeadRefusal, TheServersRefusalFirstThenTheBodyLimit) {
    const HttpServerResponse forbidden{403, "text/plain", {}, "forbidden"};
    const struct {
        size_t content_length;
        HeadVerdict verdict;
        int status;  // 0: the body is read
    } cases[] = {
        {0, verdict(forbidden, 1024), 403},
        {4096, verdict(forbidden, 1024), 403},
        {1025, verdict(std::nullopt, 1024), 413},
        {1024, verdict(std::nullopt, 1024), 0},
        {1, verdict(std::nullopt, 0), 413},
        {0, verdict(std::nullopt, 0), 0},
    };
    for (const auto& c : cases) {
        HttpRequestHead head;
        head.content_length = c.content_length;
        const auto refusal = head_refusal(head, c.verdict);
        EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.content_length;
        if (c.status == 413) {
            EXPECT_EQ(refusal->body, "body too large");
        }
    }
}

TEST(HttpWireWriter, AnswersAndStreamsByteForByte) {
    const struct {
        const char* what;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"an answer kept alive",
         response_bytes({200, "application/json", {{"Cache-Control", "no-store"}, {"Vary", "Accept-Encoding"}}, "{}"}, false),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nVary: Accept-Encoding\r\n"
         "Content-Length: 2\r\n\r\n{}"},
        {"a refusal that closes", response_bytes(plain_response(431, "request head too large"), true),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 22\r\nConnection: close\r\n\r\nrequest head too large"},
        {"a status without a phrase here", response_bytes({299, "text/plain", {}, ""}, false),
         "HTTP/1.1 299 Status\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
        {"a handler that threw", response_bytes(internal_error(), false),
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 14\r\n\r\n"
         "internal error"},
        {"a stream's head", stream_head_bytes("text/event-stream", {{"Cache-Control", "no-cache"}}),
         "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"a chunk, its length in hex", chunk_bytes("abcdefghijklmnopqrstuvwxyz"),
         "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n"},
        {"the go-ahead", std::string(kGoAhead), "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.what;
}

TEST(HttpRequestHead, HeadersByAnyCaseAndQueryValuesDecoded) {
    HttpRequestHead head;
    head.headers = {{"x-kestrun-key", "first"}, {"x-kestrun-key", "second"}};
    head.query = "key=a%20b+c&empty=&flag&k%65y2=%zz%4&last=%41";
    EXPECT_EQ(head.header("X-Kestrun-KEY"), "first");
    EXPECT_EQ(head.header("host"), "");
    const std::pair<const char*, const char*> cases[] = {
        {"key", "a b c"}, {"empty", ""}, {"flag", ""}, {"key2", "%zz%4"}, {"last", "A"}, {"absent", ""},
    };
    for (const auto& [name, value] : cases) EXPECT_EQ(head.query_value(name), value) << name;
}

}  // namespace
}  // namespace kestrun::platform::http_wire
