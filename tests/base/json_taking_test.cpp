// The reader that takes a text's long strings out before parsing: the same values and the
// same refusals as the limited reader, and the longest string in the text's own buffer.
#include <gtest/gtest.h>

#include <string>

#include "base/json_taking.h"

namespace kestrun {
namespace {

// A text of `length` characters that the JSON text `piece` stands for, repeated.
std::string repeated(std::string_view piece, size_t length) {
    std::string out;
    while (out.size() < length) out += piece;
    return out;
}

const size_t kLong = kTakenStringFrom + 10;

TEST(ParseJsonTaking, ReadsWhatTheLimitedReaderReads) {
    const std::string big = repeated("abcdefgh", kLong);
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"short strings only", R"({"cmd":"x","args":{"a":"b"}})"},
        {"one long value", R"({"cmd":"save","args":{"data":")" + big + R"(","name":"a.pdf"}})"},
        {"long values in an array, the longest not first",
         "[\"" + big + "\",\"" + big + big + "\",1,\"" + big + "\",\"short\"]"},
        {"escapes of every kind", "{\"t\":\"" + repeated(R"(a\"b\\c\/d\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00 )", kLong) + "\"}"},
        {"raw UTF-8", "[\"" + repeated("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", kLong) + "\"]"},
        {"a long member name stays a name", "{\"" + big + "\" :\"" + big + "\"}"},
        {"white space around", " \n\t[ \"" + big + "\" ,\r\n\"x\" ] "},
        {"a name that holds a quote", R"({"a\"b":")" + big + "\"}"},
        {"a long string at the top", "\"" + big + "\""},
    };
    for (const auto& c : cases) {
        auto expected = parse_json_limited(c.text);
        ASSERT_TRUE(expected) << c.name << ": " << expected.error();
        auto taken = parse_json_taking(c.text);
        ASSERT_TRUE(taken) << c.name << ": " << taken.error();
        EXPECT_EQ(*taken, *expected) << c.name;
    }
}

TEST(ParseJsonTaking, RefusesWhatTheLimitedReaderRefuses) {
    const std::string big = repeated("abcdefgh", kLong);
    const std::string cases[] = {
        "[\"" + big + "\x01\"]",                 // a control character
        "[\"" + big + "\\x\"]",                  // an unknown escape
        "[\"" + big + "\\u12\"]",                // a short \u
        "[\"" + big + "\\ud83d\"]",              // a lone high surrogate
        "[\"" + big + "\\ude00\"]",              // a lone low surrogate
        "[\"" + big + "\\ud83d\\u0041\"]",       // a high surrogate before no low one
        "[\"" + big + "\xc3\"]",                 // a cut UTF-8 sequence
        "[\"" + big + "\xc0\xaf\"]",             // an overlong form
        "[\"" + big + "\xed\xa0\x80\"]",         // a surrogate in UTF-8
        "[\"" + big + "\",]",                    // a syntax error outside the string
        "[\"" + big,                             // a string that never closes
        "{\"a\" \"" + big + "\"}",               // a value where a colon belongs
        std::string(600, '[') + "\"" + big + "\"" + std::string(600, ']'),  // too deep
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_json_limited(text)) << text.substr(text.size() - 20);
        EXPECT_FALSE(parse_json_taking(text)) << text.substr(text.size() - 20);
    }
}

// The longest string value is the text's own buffer, decoded where it lay: a document of
// megabytes costs its size once.
TEST(ParseJsonTaking, TheLongestStringKeepsTheTextsBuffer) {
    std::string text = R"({"cmd":"save_media_to_workspace","args":{"dataBase64":")" + repeated("QUJD", 4 << 20) +
                       R"(\n","filename":")" + repeated("n", kLong) + "\"}}";
    const char* buffer = text.data();
    auto value = parse_json_taking(std::move(text));
    ASSERT_TRUE(value) << value.error();
    const auto& data = (*value)["args"]["dataBase64"].get_ref<const std::string&>();
    EXPECT_EQ(data.data(), buffer);
    EXPECT_EQ(data.size(), (4u << 20) + 1);
    EXPECT_TRUE(data.ends_with("QUJD\n"));
    EXPECT_EQ((*value)["args"]["filename"], repeated("n", kLong));
    EXPECT_EQ((*value)["cmd"], "save_media_to_workspace");
}

}  // namespace
}  // namespace kestrun
