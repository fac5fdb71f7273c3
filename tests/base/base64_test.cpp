// Base64: both readings of the decoder and the encoder's round trip.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"

namespace kestrun {
namespace {

// Padding may be complete or left out, but the bits left over after the last whole byte must be
// zero. "aGk" carries 18 bits: 16 make "hi" and the last two are 00, so it reads the same as
// "aGk=".
TEST(DecodeBase64, AcceptsCanonicalAndUnpaddedTexts) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"aGVsbG8=", "hello"},
        {"aGVsbG8", "hello"},
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aA==", "h"},
        {"aA", "h"},
        {"+/+/", "\xfb\xff\xbf"},
        {"AAEC/w==", std::string("\x00\x01\x02\xff", 4)},
    };
    for (const auto& c : cases) {
        auto bytes = decode_base64(c.text);
        ASSERT_TRUE(bytes) << c.text << ": " << bytes.error();
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
}

TEST(DecodeBase64, RefusesWithTheUnpaddedReadingsReason) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Offsets count from zero, and a misplaced or surplus '=' is reported at the first '=' of the
    // text, so "aGVsbG8==" names 7. In "aB" the 12 bits are one byte plus 0001, hence the spare
    // bits error. Five characters leave one over, and its six bits cannot fill a byte. The
    // explicit length 4 keeps the zero byte inside the text.
    const Case cases[] = {
        {"aGVs bG8=", "Base64 decode failed: invalid character byte 0x20 at offset 4"},
        {"aGVs\nbG8=", "Base64 decode failed: invalid character byte 0x0a at offset 4"},
        {"-_-_", "Base64 decode failed: invalid character '-' at offset 0"},
        {"a_8", "Base64 decode failed: invalid character '_' at offset 1"},
        {"aGVsbG9=", "Base64 decode failed: invalid padding at offset 7"},  // spare bits set
        {"aGVsbG9", "Base64 decode failed: spare bits of the last character at offset 6 are not zero"},
        {"aB", "Base64 decode failed: spare bits of the last character at offset 1 are not zero"},
        {"aGVsbG8==", "Base64 decode failed: invalid padding at offset 7"},
        {"a===", "Base64 decode failed: invalid padding at offset 1"},
        {"aGVsb", "Base64 decode failed: invalid length 5"},
        {"aG=k", "Base64 decode failed: invalid padding at offset 2"},
        {std::string("aG\0k", 4), "Base64 decode failed: invalid character byte 0x00 at offset 2"},
    };
    for (const auto& c : cases) {
        auto bytes = decode_base64(c.text);
        ASSERT_FALSE(bytes) << c.text << " decoded";
        EXPECT_EQ(bytes.error(), c.error) << c.text;
    }
}

TEST(EncodeBase64, PadsAndRoundTripsEveryByte) {
    EXPECT_EQ(encode_base64(""), "");
    EXPECT_EQ(encode_base64("h"), "aA==");
    EXPECT_EQ(encode_base64("hi"), "aGk=");
    EXPECT_EQ(encode_base64("hello"), "aGVsbG8=");
    std::string all;
    // 7 and 256 share no factor, so each run of 256 steps gives every byte value once.
    for (int i = 0; i < 256 * 3 + 1; ++i) all.push_back(static_cast<char>(i * 7 % 256));
    // Lengths 769, 768 and 767 leave 1, 0 and 2 bytes after the last group of three, which covers
    // two, no and one padding character.
    for (size_t n : {all.size(), all.size() - 1, all.size() - 2}) {
        const std::string bytes = all.substr(0, n);
        auto back = decode_base64(encode_base64(bytes));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, bytes);
    }
}

}  // namespace
}  // namespace kestrun
