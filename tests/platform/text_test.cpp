// What any implementation of the text helpers must do, with or without ICU: invalid UTF-8
// replaced per maximal subpart, the White_Space set, letters and digits of every script,
// locale-independent lower case, the Windows code pages.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    EXPECT_EQ(debug_quoted("a\"\\\n\x1b"), "\"a\\\"\\\\\\n\\u{1b}\"");
}

TEST(Text, AWalkGivesEachCodePointAndEachInvalidSubpartOnce) {
    const std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE2\x82z\xFF";  // a é 中 😀, cut €, z
    const std::vector<std::pair<char32_t, size_t>> expected = {
        {U'a', 1}, {U'\u00E9', 3}, {U'\u4E2D', 6}, {U'\U0001F600', 10}, {kInvalidCodePoint, 12}, {U'z', 13},
        {kInvalidCodePoint, 14}};
    std::vector<std::pair<char32_t, size_t>> walked;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        walked.emplace_back(c, i);
    }
    EXPECT_EQ(walked, expected);
}

TEST(Text, LettersAndDigitsOfEveryScript) {
    const struct {
        char32_t c;
        bool letter_or_digit;
        const char* what;
    } cases[] = {
        {U'a', true, "ASCII letter"},
        {U'Z', true, "ASCII capital"},
        {U'7', true, "ASCII digit"},
        {U'\u00E9', true, "e with acute"},
        {U'\u00DF', true, "sharp s"},
        {U'\u0130', true, "Turkish capital I with dot"},
        {U'\u0131', true, "Turkish dotless i"},
        {U'\u0416', true, "Cyrillic Zhe"},
        {U'\u4E2D', true, "CJK ideograph"},
        {U'\u3042', true, "Hiragana a"},
        {U'\uD55C', true, "Hangul syllable"},
        {U'\u0663', true, "Arabic-Indic digit three (Nd)"},
        {U'\u00B2', true, "superscript two (No)"},
        {U'\u216B', true, "Roman numeral twelve (Nl)"},
        {U'-', false, "hyphen-minus"},
        {U'_', false, "low line"},
        {U'.', false, "full stop"},
        {U' ', false, "space"},
        {U'!', false, "exclamation mark"},
        {U'\u20AC', false, "euro sign"},
        {U'\u00B7', false, "middle dot"},
        {U'\u200B', false, "zero width space"},
        {U'\u3000', false, "ideographic space"},
        {U'\U0001F600', false, "emoji"},
        {kInvalidCodePoint, false, "invalid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_unicode_letter_or_digit(c.c), c.letter_or_digit) << c.what;
}

TEST(Text, LowerCaseOfOtherScriptsAndTheDottedCapitalI) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},             // U+0130 is "i" and a combining dot above
        {"I\xC4\xB1", "i\xC4\xB1"},                          // I and dotless i: no Turkish rule
        {"\xD0\x96\xD0\x98\xD0\x97\xD0\x9D\xD0\xAC", "\xD0\xB6\xD0\xB8\xD0\xB7\xD0\xBD\xD1\x8C"},  // ЖИЗНЬ
        {"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ABC", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 abc"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << debug_quoted(c.in);
}

// The code pages documents are written in, by Windows' numbers, on every system alike.
TEST(Text, CodePagesByTheirWindowsNumbers) {
    const struct {
        unsigned code_page;
        std::string bytes;
        std::optional<std::string> text;
    } cases[] = {
        {1252, "Caf\xE9 \x80 \x93q\x94", "Caf\u00e9 \u20ac \u201cq\u201d"},
        {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {1254, "\xDDstanbul \xFD\xF0\xFE", "\u0130stanbul \u0131\u011f\u015f"},
        // Shift-JIS: second bytes in the ASCII range ("e", "\\") belong to their first.
        {932, "\x93\xFA\x96\x7B\x83\x65\x95\x5C", "\u65e5\u672c\u30c6\u8868"},
        {936, "\xD6\xD0\xCE\xC4", "\u4e2d\u6587"},
        {949, "\xC7\xD1\xB1\xDB", "\ud55c\uae00"},
        {950, "\xA4\xA4\xA4\xE5", "\u4e2d\u6587"},
        {1253, "\xE1\xE2\xE3", "\u03b1\u03b2\u03b3"},
        {10000, "caf\x8E", "caf\u00e9"},
        {1252, "", ""},
        {99999, "abc", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code_page_to_utf8(c.bytes, c.code_page), c.text) << c.code_page << " " << debug_quoted(c.bytes);
    }
}

}  // namespace
}  // namespace kestrun::platform
