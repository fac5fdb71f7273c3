// The process's arguments on Windows: the system's UTF-16 command line, not main's argv
// (whose ANSI code page loses characters). Linux passes argv through
// (program_arguments_linux_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/ascii.h"
#include "platform/paths.h"
#include "platform/program_arguments.h"

namespace kestrun::platform {
namespace {

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](char c) { return ascii_lower_char(c); });
    return text;
}

TEST(ProgramArgumentsWindows, AreTheSystemsCommandLineNotArgv) {
    char stale[] = "not-this-program";
    char* argv[] = {stale, nullptr};
    const auto arguments = program_arguments(1, argv);
    ASSERT_FALSE(arguments.empty());
    auto exe = executable_path();
    ASSERT_TRUE(exe) << exe.error();
    // The program path first, as the command line names this test program.
    EXPECT_EQ(lower(std::filesystem::path(arguments.front()).stem().string()), lower(exe->stem().string()))
        << arguments.front();
    EXPECT_EQ(std::ranges::find(arguments, std::string(stale)), arguments.end());
}

}  // namespace
}  // namespace kestrun::platform
