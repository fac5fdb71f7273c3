#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/stream_parser.h"

namespace kestrun::gateway {
namespace {

using Kind = StreamEvent::Kind;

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
    StreamParser parser;
    const auto events = feed_all(parser, {delta("Hel") + "\n" + delta("lo", "\"stop\"") + "\n", "data: [DONE]\n",
                                          delta("late") + "\ndata: [DONE]\n"});
    const std::vector<StreamEvent> expected{{Kind::Chunk, "Hel"}, {Kind::Chunk, "lo"}, {Kind::Done, ""}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(parser.text_bytes(), 5u);
    EXPECT_TRUE(parser.done());
}

TEST(StreamParser, CommentsArePingsAndOtherLinesAreIgnored) {
    StreamParser parser;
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
    StreamParser whole;
    const auto reference = whole.feed(body);
    ASSERT_EQ(reference.size(), 4u);
    EXPECT_EQ(reference[1].text, "你好");
    EXPECT_EQ(reference[2].text, "世界🙂");
    for (size_t cut = 1; cut < body.size(); ++cut) {
        StreamParser parser;
        EXPECT_EQ(feed_all(parser, {body.substr(0, cut), body.substr(cut)}), reference) << "cut at " << cut;
    }
    StreamParser bytewise;
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    EXPECT_EQ(feed_all(bytewise, bytes), reference);
    EXPECT_EQ(bytewise.text_bytes(), std::string("你好世界🙂").size());
    EXPECT_LE(bytewise.largest_held(), body.size());
}

TEST(StreamParser, InvalidBytesBecomeReplacementCharacters) {
    StreamParser parser;
    const auto events = parser.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "a\xEF\xBF\xBD" "b");
}

TEST(StreamParser, LastLineWithoutLineFeedIsNotHandled) {
    StreamParser parser;
    const auto events = feed_all(parser, {delta("x") + "\n", "data: [DONE]"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(parser.done());
}

}  // namespace
}  // namespace kestrun::gateway
