/*
 * Formats the banners of a stepped task and hands each line to the caller's sink, timing a step
 * from its begin through a replaceable clock.
 */
#include "shell/step_log.h"

#include <fmt/format.h>

#include "base/text_format.h"

namespace kestrun {

// began_ is set by calling the member now_, so now_ must stay declared before it.
StepLog::StepLog(std::string prefix, int total, Sink sink, Now now)
    : prefix_(std::move(prefix)), total_(total), sink_(std::move(sink)), now_(std::move(now)), began_(now_()) {}

void StepLog::begin(int step, std::string_view title) {
    began_ = now_();
    sink_(fmt::format("{} ====== STEP {}/{}: {} ======", prefix_, step, total_, title));
}

void StepLog::done(int step) {
    sink_(fmt::format("{} ====== STEP {}/{} DONE ({}) ======", prefix_, step, total_, elapsed()));
}

void StepLog::complete(std::string_view summary) {
    sink_(fmt::format("{} ====== ALL {} STEPS COMPLETE — {} ======", prefix_, total_, summary));
}

std::string StepLog::elapsed() const { return format_elapsed(now_() - began_); }

}  // namespace kestrun
