/*
 * Checks the banner lines a step log writes and the durations in them. The log gets its line sink
 * and its clock as functions, so each test moves time by hand between begin and done and then
 * compares exact text. A begin starts the timing afresh, whether or not the step before was
 * closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/step_log.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;

// A step log whose lines are kept and whose clock moves only when the test says so.
struct Recorded {
    std::vector<std::string> lines;
    StepLog::Clock::time_point now{};
    // Both functions hold this, so a Recorded must stay where it was built: a copy or a move would
    // leave its log writing to the old object. The log comes last so that the lines and the clock
    // exist before it.
    StepLog log{"[Gateway]", 6, [this](std::string_view line) { lines.emplace_back(line); }, [this] { return now; }};
};

TEST(StepLog, WritesTheBannersOfEachStepAndTheWholeRun) {
    Recorded r;
    r.log.begin(1, "Stop existing processes");
    r.now += 1250ms;
    r.log.done(1);
    r.log.begin(6, "Spawn gateway process");
    r.log.complete("Gateway starting (pid=4242)");
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "[Gateway] ====== STEP 1/6: Stop existing processes ======",
                           "[Gateway] ====== STEP 1/6 DONE (1.25s) ======",
                           "[Gateway] ====== STEP 6/6: Spawn gateway process ======",
                           "[Gateway] ====== ALL 6 STEPS COMPLETE — Gateway starting (pid=4242) ======",
                       }));
}

TEST(StepLog, TimesEachStepFromItsOwnBegin) {
    struct Case {
        std::chrono::nanoseconds before_begin;  // clock movement before the step begins
        std::chrono::nanoseconds in_step;       // and while it runs
        const char* written;
    };
    // The unit follows the size of the duration and trailing zeros are dropped: 3250 ms becomes
    // 3.25s, while 61 s stays in seconds.
    const Case cases[] = {
        {0ns, 0ns, "0ns"},
        {5s, 870ms, "870ms"},
        {1h, 3250ms, "3.25s"},
        {0ns, 1500ns, "1.5µs"},
        {2s, 61s, "61s"},
    };
    for (const auto& c : cases) {
        Recorded r;
        r.now += c.before_begin;
        r.log.begin(4, "Install npm dependencies");
        r.now += c.in_step;
        EXPECT_EQ(r.log.elapsed(), c.written);
        r.log.done(4);
        EXPECT_EQ(r.lines.back(), fmt::format("[Gateway] ====== STEP 4/6 DONE ({}) ======", c.written));
    }
}

TEST(StepLog, AStepWithoutItsDoneLineAddsNothingToTheNext) {
    // The gateway start writes no closing banner for step 2.
    Recorded r;
    r.log.begin(2, "Check install state");
    r.now += 2s;
    // Step 3 must start from this moment. Timed from the begin of step 2, its done line would read
    // 2.01s instead of 10ms.
    r.log.begin(3, "Auto-install resources");
    r.now += 10ms;
    r.log.done(3);
    EXPECT_EQ(r.lines.back(), "[Gateway] ====== STEP 3/6 DONE (10ms) ======");
}

}  // namespace
}  // namespace kestrun
