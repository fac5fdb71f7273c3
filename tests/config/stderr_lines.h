#pragma once
// The lines a step writes to standard error, for tests of the "[Gateway]" and
// "[Employees]" lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrun::testing {

template <class F>
std::vector<std::string> stderr_lines_of(F&& step) {
    ::testing::internal::CaptureStderr();
    step();
    const auto text = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    return lines;
}

}  // namespace kestrun::testing
