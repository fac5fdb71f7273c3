#pragma once
// The banners of a task run in numbered steps, each line handed to the caller's log:
//
//     [Gateway] ====== STEP 3/6: Auto-install resources ======
//     [Gateway] ====== STEP 3/6 DONE (1.25s) ======
//     [Gateway] ====== ALL 6 STEPS COMPLETE — Gateway starting (pid=4242) ======
//
// The time of a step runs from its begin; it is written as the installers write elapsed
// times (format_elapsed). The clock can be replaced so a test sees fixed durations.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kestrun {

class StepLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(std::string_view line)>;
    using Now = std::function<Clock::time_point()>;

    // `prefix` opens every line ("[Gateway]"); `total` is the number of steps.
    StepLog(std::string prefix, int total, Sink sink, Now now = &Clock::now);

    // Starts the step's time and writes "{prefix} ====== STEP n/total: {title} ======".
    void begin(int step, std::string_view title);
    // Writes "{prefix} ====== STEP n/total DONE ({time since the last begin}) ======".
    void done(int step);
    // Writes "{prefix} ====== ALL {total} STEPS COMPLETE — {summary} ======".
    void complete(std::string_view summary);
    // The time since the last begin, as the banners write it.
    std::string elapsed() const;

private:
    std::string prefix_;
    int total_;
    Sink sink_;
    Now now_;
    Clock::time_point began_;
};

}  // namespace kestrun
