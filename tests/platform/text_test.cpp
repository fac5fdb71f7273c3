// What any implementation of the text helpers must do, with or without ICU: invalid UTF-8
// replaced per maximal subpart, the White_Space set, locale-independent lower case.
#include <gtest/gtest.h>

#include "base/text_format.h"
#include "platform/text.h"

namespace kestrun::platform {
namespace {

TEST(Text, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91", "plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"a\x80z", "a" + r + "z"},                // a lone trail byte
        {"a\xE2\x82z", "a" + r + "z"},            // a sequence cut short is one subpart
        {"\xC0\x80", r + r},                      // an overlong form
        {"\xE0\x80\x80", r + r + r},              // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},              // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xF0\x9F\x94", r},                      // cut at the end
        {"\xFF", r},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << debug_quoted(c.in);
}

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                       U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\u0000', U'\U0001F511'})
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<uint32_t>(c);

    const std::string text = "\xE3\x80\x80 npm\xC2\xA0run \xE2\x80\x8B" "dev\t\x80x ";  // U+3000, NBSP, U+200B
    EXPECT_EQ(split_at_white_space(text), (std::vector<std::string>{"npm", "run", "\xE2\x80\x8B" "dev", "\x80x"}));
    EXPECT_EQ(trim_white_space(text), "npm\xC2\xA0run \xE2\x80\x8B" "dev\t\x80x");
    EXPECT_EQ(trim_white_space(" \xE2\x80\xA8 "), "");
    EXPECT_TRUE(split_at_white_space("").empty());
}

TEST(Text, LowerCaseIsTheSameForEveryUserAndBytesStayBytes) {
    EXPECT_EQ(to_lower("\xC3\x84\xC3\x96\xC3\x9C \xC3\x89" "COLE \xC7\x84 ID"), "\xC3\xA4\xC3\xB6\xC3\xBC \xC3\xA9" "cole \xC7\x86 id");
    EXPECT_EQ(to_lower("bad \xFF"), "bad \xEF\xBF\xBD");
    EXPECT_EQ(to_lower_bytes("0xABCDEF \xC3\x84"), "0xabcdef \xC3\x84");
    EXPECT_EQ(debug_quoted("a\"\\\n\x1b"), "\"a\\\"\\\\\\n\\u{1b}\"");
}

}  // namespace
}  // namespace kestrun::platform
