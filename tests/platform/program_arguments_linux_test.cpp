// The process's arguments on Linux: main's argv as it is (bytes, no conversion). Windows
// reads its own command line instead (program_arguments_windows_test.cpp).
#include <gtest/gtest.h>

#include "platform/program_arguments.h"

namespace kestrun::platform {
namespace {

TEST(ProgramArgumentsLinux, AreMainsArgvUnchanged) {
    char program[] = "/opt/kestrun/kestrun-panel";
    char run[] = "--run";
    char text[] = "caf\xc3\xa9 \xff";  // UTF-8 and a byte that is not
    char* argv[] = {program, run, text, nullptr};
    EXPECT_EQ(program_arguments(3, argv), (std::vector<std::string>{program, run, text}));
    EXPECT_TRUE(program_arguments(0, argv).empty());
}

}  // namespace
}  // namespace kestrun::platform
