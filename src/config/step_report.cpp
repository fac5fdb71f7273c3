/*
 * Prints the configuration steps' lines to standard error, joining each line with its break first
 * so that a single fwrite carries both.
 */
#include "config/step_report.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace kestrun::config {

void report_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void report_write_failure(std::string_view error) { report_line(fmt::format("[Gateway] Failed to write config: {}", error)); }

}  // namespace kestrun::config
