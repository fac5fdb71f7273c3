/*
 * Checks that JSON nested deeper than 512 containers is refused wherever it can enter: as text, as
 * a value already built, as a page request and as the arguments of a dispatched call. The helpers
 * build texts of an exact depth, and each limit is tried on both sides of its edge. Inputs a
 * million levels deep show that the check itself does not recurse, since recursion that deep would
 * be likely to exhaust the stack.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.h"
#include "host/page_protocol.h"
#include "shell/dispatcher.h"
#include "support/deep_json.h"

namespace kestrun {
namespace {

using testing::deep_value;

std::string nested_arrays(size_t depth, std::string_view inside = "") {
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The innermost 1 is a scalar and adds no level, so depth 2 gives {"a":{"a":1}} and counts as two.
std::string nested_objects(size_t depth) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(ParseJsonLimited, ContainersCountUpTo512LevelsAndTextDoesNot) {
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Only brackets outside strings count, and closing one gives its level back, so a wide
    // document passes. The unclosed arrays must fail with the depth message, not a syntax error,
    // so the limit has to act before the end of the text is reached.
    const Case cases[] = {
        {"512 arrays", nested_arrays(512), true},
        {"513 arrays", nested_arrays(513), false},
        {"512 objects", nested_objects(512), true},
        {"513 objects", nested_objects(513), false},
        {"brackets inside a text", "[\"" + std::string(2000, '[') + "\"]", true},
        {"wide, not deep", "[[[]],[[]],{\"a\":[1]},\"]]]\"]", true},
        {"a million arrays", nested_arrays(1'000'000), false},
        {"a million unclosed arrays", std::string(1'000'000, '['), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_limited(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels") << c.name;
        }
    }
}

TEST(ParseJsonLimited, SyntaxErrorsKeepTheParsersMessage) {
    auto parsed = parse_json_limited("[1,]");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("line 1, column 4"), std::string::npos) << parsed.error();
}

TEST(NestedDeeperThan, MeasuresContainersWithoutRecursing) {
    EXPECT_FALSE(nested_deeper_than(json(1)));
    EXPECT_FALSE(nested_deeper_than(deep_value(512)));
    EXPECT_TRUE(nested_deeper_than(deep_value(513)));
    EXPECT_TRUE(nested_deeper_than(deep_value(1'000'000)));
    json object = {{"a", {{"b", deep_value(510)}}}};  // 1 + 1 + 510
    EXPECT_FALSE(nested_deeper_than(object));
    // The deepest branch decides: the new sibling makes 1 + 1 + 511 = 513 levels, while "b" beside
    // it stays at 512.
    object["a"]["c"] = deep_value(511);
    EXPECT_TRUE(nested_deeper_than(object));
}

// The page's call with arguments a million levels deep is refused where its text is
// read, and the dispatcher refuses deep arguments handed to it before any body or the
// argument decoder sees them.
TEST(DeepArguments, AreRefusedBeforeDecodingAndThePanelStaysUp) {
    const std::string request = "{\"cmd\":\"echo\",\"args\":{\"v\":" + nested_arrays(1'000'000) + "}}";
    EXPECT_FALSE(host::read_invoke_request(request).has_value());

    CommandTable table;
    // Counts how often the command body runs, which tells a refusal before the body from one made
    // inside it.
    int runs = 0;
    table.add({"echo", Mode::Sync, {any("v")}, [&](CommandContext& c) -> CommandResult {
                   ++runs;
                   return c.args.value("v").is_array();
               }});
    Dispatcher dispatcher(table);
    std::vector<std::pair<bool, std::string>> answers;
    auto dispatch = [&](json v) {
        Call call;
        call.name = "echo";
        call.args = json::object();  // filled by moving: a copy of a deep value would recurse
        call.args["v"] = std::move(v);
        call.reply = ReplyChannel([&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
        dispatcher.dispatch(std::move(call));
    };
    dispatch(deep_value(1'000'000));
    dispatch(deep_value(512));  // with the argument object: 513 levels
    // 511 levels plus the argument object make exactly 512, the deepest call that still runs.
    dispatch(deep_value(511));
    // Checked straight after the calls with no waiting, so each dispatch must have replied by the
    // time it returned.
    ASSERT_EQ(answers.size(), 3u);
    // Replies are JSON texts, so the error message carries its own quotes while the result is a
    // bare true.
    EXPECT_EQ(answers[0], std::make_pair(false, std::string("\"Arguments nested deeper than 512 levels\"")));
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(answers[2], std::make_pair(true, std::string("true")));
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kestrun
