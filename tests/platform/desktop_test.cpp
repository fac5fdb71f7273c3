// Opening URLs on every system: what is refused before anything is handed to the desktop
// (these cases never reach it, so nothing opens).
#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace kestrun::platform {
namespace {

TEST(OpenWithDefaultHandler, ControlCharactersAreRefused) {
    for (const char* url : {"https://example.com/\nx", "https://example.com/\x7f", "https://example.com/\tx"}) {
        auto opened = open_with_default_handler(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), "Blocked URL: control characters are not allowed") << url;
    }
}

}  // namespace
}  // namespace kestrun::platform
