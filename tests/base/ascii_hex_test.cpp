// ASCII casing, trimming and comparison, and hexadecimal digits both ways.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/hex.h"

namespace kestrun {
namespace {

TEST(Ascii, OnlyAsciiLettersChangeCaseAndOtherBytesStay) {
    // "Ä" (C3 84) and a lone Latin-1 byte are not letters here, whatever the locale.
    EXPECT_EQ(ascii_lower("Content-TYPE 0xABCDEF \xC3\x84 \xC4"), "content-type 0xabcdef \xC3\x84 \xC4");
    // '[' (5B) comes right after 'Z' (5A), so it catches a range that is one too wide.
    EXPECT_EQ(ascii_upper("sha256 f00d \xC3\xA4 [z]"), "SHA256 F00D \xC3\xA4 [Z]");
    EXPECT_TRUE(ascii_iequals("Location", "lOCATION"));
    EXPECT_FALSE(ascii_iequals("Location", "Locations"));
    // 84 and A4 differ by 20 hex, the same gap as between 'A' and 'a', so folding that bit without
    // checking for a letter would wrongly match them.
    EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
}

TEST(Ascii, ClassesFollowAsciiRulesOnly) {
    // Bytes of UTF-8 letters and digits ("é", "ı", Arabic-Indic 7) are in no class.
    for (char c : std::string("\xC3\xA9\xC4\xB1\xD9\xA7\xA0\xFF")) {
        // Where char is signed these bytes are negative, and the classes must still refuse them.
        EXPECT_FALSE(ascii_is_alpha(c) || ascii_is_alnum(c) || ascii_is_digit(c) || ascii_is_xdigit(c) ||
                     ascii_is_space(c) || ascii_is_upper(c) || ascii_is_lower(c));
    }
    EXPECT_TRUE(ascii_is_digit('0') && ascii_is_digit('9') && !ascii_is_digit('a'));
    EXPECT_TRUE(ascii_is_xdigit('f') && ascii_is_xdigit('F') && !ascii_is_xdigit('g'));
    // '_' (5F) lies between 'Z' and 'a', so one range from 'A' to 'z' would wrongly include it.
    EXPECT_TRUE(ascii_is_alpha('i') && ascii_is_upper('I') && ascii_is_lower('z') && !ascii_is_alpha('_'));
    EXPECT_TRUE(ascii_is_alnum('7') && !ascii_is_alnum('-'));
    EXPECT_TRUE(ascii_is_space('\v') && ascii_is_space(' ') && !ascii_is_space('\0'));
    // The Turkish dotless and dotted I never come out of the ASCII case maps.
    EXPECT_EQ(ascii_upper("linux"), "LINUX");
    EXPECT_EQ(ascii_lower("LINUX"), "linux");
}

TEST(Ascii, TrimTakesTheGivenBlanksOffBothEnds) {
    struct Case {
        std::string text, blanks, trimmed;
    };
    // The blanks are a set of characters, not a sequence: inner ones stay, and with " \t" the
    // surrounding CR LF is kept.
    const Case cases[] = {
        {" \t value \r\n", std::string(kAsciiBlanks), "value"},
        {" \t a b \t", " \t", "a b"},
        {"\r\nkeep-alive\r\n", " \t", "\r\nkeep-alive\r\n"},
        {" \f\v ", std::string(kAsciiBlanks), ""},
        {"", " ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_trim(c.text, c.blanks), c.trimmed) << c.text;
}

TEST(Hex, DigitsRoundTripAndAnythingElseIsRefused) {
    const std::array<unsigned char, 4> bytes{0x00, 0x7f, 0xab, 0xff};
    EXPECT_EQ(to_hex(bytes), "007fabff");
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    EXPECT_EQ(from_hex("007FabFF"), std::string("\x00\x7f\xab\xff", 4));
    EXPECT_EQ(from_hex(""), std::string());
    // In turn: an odd number of digits, a letter past 'f', a 0x prefix and leading blanks.
    for (const char* bad : {"abc", "0g", "0x00", " 00"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
    EXPECT_EQ(hex_digit_value('F'), 15);
    // '/' (2F) is the byte just before '0' (30).
    EXPECT_EQ(hex_digit_value('/'), -1);
}

TEST(Hex, PercentDecodingTakesThePathOrQueryRuleForPlus) {
    struct Case {
        const char* text;
        PlusSign plus;
        std::string decoded;
    };
    // Broken escapes such as "%4" and "%zz%" are copied unchanged, while %00 yields a real NUL,
    // hence the explicit length 4.
    const Case cases[] = {
        {"/a%20b+c", PlusSign::Literal, "/a b+c"},
        {"a%20b+c", PlusSign::Space, "a b c"},
        {"%2Fx%2f%00", PlusSign::Literal, std::string("/x/\0", 4)},
        {"%4", PlusSign::Literal, "%4"},
        {"%zz%", PlusSign::Space, "%zz%"},
        {"", PlusSign::Space, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decoded(c.text, c.plus), c.decoded) << c.text;
}

}  // namespace
}  // namespace kestrun
