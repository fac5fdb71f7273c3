#include <gtest/gtest.h>

#include "gateway/status_events.h"

namespace kestrun::gateway {
namespace {

TEST(GatewayStatusEvent, ExitCarriesCodeOrSignalAndTheLastLines) {
    platform::ExitStatus exited;
    exited.code = 1;
    EXPECT_EQ(gateway_exit_event(42, exited, false, {"a", "b"}).dump(),
              R"({"state":"exited","pid":42,"code":1,"signal":0,"lastLines":["a","b"]})");
    platform::ExitStatus killed;
    killed.signal = 15;
    EXPECT_EQ(gateway_exit_event(42, killed, true, {}).dump(),
              R"({"state":"stopped","pid":42,"code":null,"signal":15,"lastLines":[]})");
    EXPECT_EQ(gateway_started_event(7).dump(), R"({"state":"started","pid":7})");
}

TEST(GatewayStatusEvent, TailKeepsTheLastLinesWithoutTrailingBlanks) {
    struct Case {
        std::string text;
        int count;
        std::vector<std::string> lines;
    };
    for (const auto& c : std::vector<Case>{
             {"", 3, {}},
             {"one\ntwo\r\nthree\n\n", 2, {"two", "three"}},
             {"one\n\ntwo", 5, {"one", "", "two"}},
         }) {
        EXPECT_EQ(tail_lines(c.text, c.count), c.lines) << c.text;
    }
}

}  // namespace
}  // namespace kestrun::gateway
