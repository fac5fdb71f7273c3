// Opening URLs on Windows beside desktop_test.cpp: what is refused before anything is
// handed to the shell (these cases never reach ShellExecuteW, so nothing opens).
#include <gtest/gtest.h>

#include "platform/desktop.h"

namespace kestrun::platform {
namespace {

// ShellExecuteW runs a bare path as a program; Linux's handler opens only URIs.
TEST(OpenWithDefaultHandlerWindows, OnlyAUrlWithASchemeIsHandedOver) {
    const struct {
        const char* url;
        const char* error;
    } refused[] = {
        {"C:\\Windows\\System32\\calc.exe", "Blocked URL: not a URL with a scheme"},
        {"c:/tools/run.cmd", "Blocked URL: not a URL with a scheme"},
        {"\\\\server\\share\\tool.exe", "Blocked URL: not a URL with a scheme"},
        {"notepad.exe", "Blocked URL: not a URL with a scheme"},
        {"1http://example.com", "Blocked URL: not a URL with a scheme"},
        {"ht tp://example.com", "Blocked URL: not a URL with a scheme"},
        {"", "Blocked URL: not a URL with a scheme"},
    };
    for (const auto& c : refused) {
        auto opened = open_with_default_handler(c.url);
        ASSERT_FALSE(opened) << c.url;
        EXPECT_EQ(opened.error(), c.error) << c.url;
    }
}

}  // namespace
}  // namespace kestrun::platform
