#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "gateway/stream_parser.h"

namespace kestrun::gateway {
namespace {

using Kind = StreamEvent::Kind;

// Far longer than any line of these streams.
constexpr size_t kLineLimit = size_t{1} << 20;

std::vector<StreamEvent> feed_all(StreamParser& parser, const std::vector<std::string>& pieces) {
    std::vector<StreamEvent> out;
    for (const auto& piece : pieces) {
        auto events = parser.feed(piece);
        out.insert(out.end(), events.begin(), events.end());
    }
    return out;
}

std::string delta(const std::string& content, const std::string& finish = "null") {
    return R"(data: {"choices":[{"delta":{"content":")" + content + R"("},"finish_reason":)" + finish + "}]}";
}

TEST(StreamParser, PiecesThenOneFinalMarkAndNothingAfterIt) {
    StreamParser parser{kLineLimit};
    const auto events = feed_all(parser, {delta("Hel") + "\n" + delta("lo", "\"stop\"") + "\n", "data: [DONE]\n",
                                          delta("late") + "\ndata: [DONE]\n"});
    const std::vector<StreamEvent> expected{{Kind::Chunk, "Hel"}, {Kind::Chunk, "lo"}, {Kind::Done, ""}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(parser.text_bytes(), 5u);
    EXPECT_TRUE(parser.done());
}

TEST(StreamParser, CommentsArePingsAndOtherLinesAreIgnored) {
    StreamParser parser{kLineLimit};
    const auto events = feed_all(parser, {": ping\r\n", ": tool:web_search\r\n", "\r\n", "x\n", "event: message\n",
                                          "data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\n",
                                          "data: not json\n", "data: {\"choices\":[]}\n", "data: {\"choices\":[1]}\n",
                                          "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n",
                                          delta("") + "\r\n", "id: 7\n", delta("ok") + "\r\n"});
    const std::vector<StreamEvent> expected{
        {Kind::Ping, ""}, {Kind::Ping, "tool:web_search"}, {Kind::Chunk, ""}, {Kind::Chunk, "ok"}};
    EXPECT_EQ(events, expected);
    EXPECT_FALSE(parser.done());
}

// The same body cut at every byte gives the same events: characters split between pieces
// arrive whole, once.
TEST(StreamParser, SplitAtEveryByteGivesTheSameEvents) {
    const std::string body = ": tool:搜索\r\n" + delta("你好") + "\r\n" + delta("世界🙂", "\"stop\"") + "\n";
    StreamParser whole{kLineLimit};
    const auto reference = whole.feed(body);
    ASSERT_EQ(reference.size(), 4u);
    EXPECT_EQ(reference[1].text, "你好");
    EXPECT_EQ(reference[2].text, "世界🙂");
    for (size_t cut = 1; cut < body.size(); ++cut) {
        StreamParser parser{kLineLimit};
        EXPECT_EQ(feed_all(parser, {body.substr(0, cut), body.substr(cut)}), reference) << "cut at " << cut;
    }
    StreamParser bytewise{kLineLimit};
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(feed_all(bytewise, bytes), reference);
    EXPECT_EQ(bytewise.text_bytes(), std::string("你好世界🙂").size());
    EXPECT_LE(bytewise.largest_held(), body.size());
}

TEST(StreamParser, InvalidBytesBecomeReplacementCharacters) {
    StreamParser parser{kLineLimit};
    const auto events = parser.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "a\xEF\xBF\xBD" "b");
}

TEST(StreamParser, LastLineWithoutLineFeedIsNotHandled) {
    StreamParser parser{kLineLimit};
    const auto events = feed_all(parser, {delta("x") + "\n", "data: [DONE]"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(parser.done());
}

// A line is read up to the limit and no further: one past it, ended or not, ends the
// reading there; nothing after it is handled, and the parser lets go of what it held.
TEST(StreamParser, ALineLongerThanTheLimitEndsTheReading) {
    constexpr size_t kLimit = 100;
    const auto line_of = [&](size_t bytes) { return delta(std::string(bytes - delta("").size(), 'x')); };
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        size_t chunks;  // pieces of text handed out
        bool too_long;
    } cases[] = {
        {"exactly the limit", {line_of(kLimit) + "\n", delta("b") + "\n"}, 2, false},
        {"one byte more, ended", {line_of(kLimit + 1) + "\n", delta("b") + "\n"}, 0, true},
        {"one byte more, in pieces, never ended", {line_of(kLimit + 1).substr(0, 60), line_of(kLimit + 1).substr(60)}, 0, true},
        {"after a line read", {delta("a") + "\n" + line_of(kLimit * 50), "\n" + delta("b") + "\n"}, 1, true},
        {"a short line, then a long one in the same piece", {delta("a") + "\n" + line_of(kLimit + 5) + "\n" + delta("b") + "\n"}, 1, true},
    };
    for (const auto& c : cases) {
        StreamParser parser{kLimit};
        size_t chunks = 0;
        for (const auto& piece : c.pieces)
            for (const auto& event : parser.feed(piece)) chunks += event.kind == Kind::Chunk ? 1 : 0;
        EXPECT_EQ(chunks, c.chunks) << c.name;
        EXPECT_EQ(parser.line_too_long(), c.too_long) << c.name;
        if (c.too_long) {
            EXPECT_TRUE(parser.feed(delta("late") + "\n").empty()) << c.name;
        }
    }
}

// A line of 16 MiB fed in pieces of 128 bytes is read in time linear in its size: each
// byte is searched for a line feed once, not again with every piece that follows.
TEST(StreamParser, ALongLineInSmallPiecesCostsItsSizeOnce) {
    const size_t bytes = size_t{16} << 20;
    const std::string piece(128, 'x');
    StreamParser parser{bytes + 1024};
    const auto started = std::chrono::steady_clock::now();
    (void)parser.feed("id: ");  // a field the reply ignores: only the reading is measured
    for (size_t fed = 0; fed < bytes; fed += piece.size()) ASSERT_TRUE(parser.feed(piece).empty());
    const auto events = parser.feed("\n" + delta("after") + "\n");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(events, (std::vector<StreamEvent>{{Kind::Chunk, "after"}}));
    EXPECT_FALSE(parser.line_too_long());
    EXPECT_LE(parser.largest_held(), bytes + 1024);
    // Searching the whole line again for each piece takes minutes here; once, a second or
    // two with the sanitizers, with room for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace
}  // namespace kestrun::gateway
