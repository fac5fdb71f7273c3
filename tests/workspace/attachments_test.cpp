// An attachment's Base64 text: white space around it is trimmed, inside it refused.
#include <gtest/gtest.h>

#include <string>

#include "workspace/attachments.h"

namespace kestrun::workspace {
namespace {

TEST(DecodeAttachment, TrimsWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"   ", ""},
        {"aGVsbG8=\n", "hello"},
        {"\r\n aGVsbG8=\t", "hello"},
        {"\u00a0aGVsbG8=\u3000", "hello"},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases) {
        auto bytes = decode_attachment(c.text);
        ASSERT_TRUE(bytes) << c.text << ": " << bytes.error();
        EXPECT_EQ(*bytes, c.bytes) << c.text;
    }
    auto inside = decode_attachment(" aGVs bG8= ");
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error(), "Base64 decode failed: invalid character byte 0x20 at offset 4");
}

}  // namespace
}  // namespace kestrun::workspace
