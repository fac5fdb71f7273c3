/*
 * Builds the apt-get command line for the chosen access, runs it as a child that writes to a log
 * file, and turns the status lines polled from that log into a rising percent. The run alternates
 * a bounded wait with a read of whatever the log gained, carrying one offset from read to read.
 * The parser that yields the percents also keeps status lines out of the error text, which is
 * taken from the whole log once the child has ended.
 */
#include "shell/system_packages.h"

#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/text.h"

namespace kestrun {

namespace {

using namespace std::chrono_literals;

// Reads what apt appended to its log since `offset`, complete lines only.
std::vector<std::string> new_lines(const std::filesystem::path& log, uint64_t& offset) {
    std::vector<std::string> lines;
    auto file = platform::File::open_for_reading(log, platform::Links::Refuse);
    // A log that cannot be opened leaves `offset` as it was, so the next poll tries the same place
    // again.
    if (!file) return lines;
    auto info = file->info();
    // This also keeps the unsigned subtraction below from wrapping when the file is shorter than
    // `offset`.
    if (!info || info->size <= offset) return lines;
    const std::string chunk = file->read_at(offset, info->size - offset);
    size_t start = 0;
    for (size_t end = chunk.find('\n'); end != std::string::npos; end = chunk.find('\n', start)) {
        lines.push_back(chunk.substr(start, end - start));
        start = end + 1;
    }
    // Moves past the last newline only. With "ab\ncd" read at offset 10, "ab" is returned and the
    // offset becomes 13, so "cd" is read again once its line is complete.
    offset += start;
    return lines;
}

// The last line that is neither empty nor one of apt's status lines: its error, as a rule.
std::string last_message(const std::string& text) {
    std::string last;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        auto line = platform::trim_white_space(text.substr(start, end - start));
        if (!line.empty() && !apt_status_percent(line) && !line.starts_with("pmerror:") &&
            !line.starts_with("pmconffile:"))
            last = line;
        start = end + 1;
    }
    return last;
}

}  // namespace

bool command_exists(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return false;
    return platform::find_program(program, platform::env("PATH").value_or("")).has_value();
}

AptAccess default_apt_access() {
    if (platform::running_as_superuser()) return AptAccess::Direct;
    if (command_exists("sudo")) return AptAccess::Sudo;
    if (command_exists("pkexec")) return AptAccess::Pkexec;
    return AptAccess::Sudo;
}

Command apt_install_command(const std::vector<std::string>& packages, AptAccess access,
                            const std::vector<std::string>& options) {
    Command command;
    switch (access) {
    case AptAccess::Direct: command = hidden_command("apt-get"); break;
    case AptAccess::Sudo: command = hidden_command("sudo"); command.arg("-n").arg("apt-get"); break;
    case AptAccess::Pkexec:
        // pkexec clears the environment: `env` hands what apt needs through.
        command = hidden_command("pkexec");
        command.arg("env").arg("DEBIAN_FRONTEND=noninteractive").arg(fmt::format("LC_ALL={}", kChildLocale));
        command.arg("apt-get");
        break;
    }
    command.arg("install").arg("-y");
    for (const auto& o : options) command.arg(o);
    for (const auto& p : packages) command.arg(p);
    command.set_env("DEBIAN_FRONTEND", "noninteractive");
    return command;
}

std::string apt_install_hint(const std::vector<std::string>& packages) {
    return fmt::format("sudo apt-get install -y {}", fmt::join(packages, " "));
}

std::optional<uint32_t> apt_status_percent(std::string_view line) {
    uint32_t base = 0;
    if (line.starts_with("dlstatus:")) base = 0;
    else if (line.starts_with("pmstatus:")) base = 50;
    else return std::nullopt;
    // kind:item:percent:description; the item holds no colon.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto third = line.find(':', second + 1);
    const auto number = line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    double percent = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), percent);
    // The whole field must be a number, so "42x" is refused; the negated test turns away NaN as
    // well as negatives.
    if (ec != std::errc() || end != number.data() + number.size() || !(percent >= 0)) return std::nullopt;
    // Capping before the cast keeps each kind within its half, even for an infinite value.
    if (percent > 100) percent = 100;
    // The fraction is cut, not rounded: a pmstatus of 99.9 gives 50 + 49 = 99, and only a full 100
    // gives 100.
    return base + static_cast<uint32_t>(percent / 2);
}

Status run_apt_install(const std::vector<std::string>& packages, AptAccess access, const std::filesystem::path& log,
                       const std::function<void(uint32_t percent)>& progress) {
    (void)platform::remove_file(log);
    // The old log is removed first because reading starts at offset 0: status lines left in it
    // would count as progress of this run.
    if (auto created = platform::File::create(log, platform::Creation::Append, platform::kPrivateFile); !created)
        return fail(fmt::format("Failed to run apt-get: {}", created.error().message()));
    // Status-Fd=1 makes apt write its status lines to standard output, among its ordinary
    // messages.
    auto command = apt_install_command(packages, access, {"-o", "APT::Status-Fd=1"});
    command.log_file = log;
    auto child = platform::spawn(command);
    if (!child) {
        (void)platform::remove_file(log);
        return fail(fmt::format("Failed to run apt-get: {}", child.error()));
    }
    uint64_t offset = 0;
    uint32_t reported = 0;
    auto report = [&] {
        for (const auto& line : new_lines(log, offset)) {
            const auto percent = apt_status_percent(line);
            // Percents of 21, 20 and 75 reach the caller as 21 and 75; a 0 is never reported.
            if (percent && *percent > reported) progress(reported = *percent);
        }
    };
    std::optional<platform::ExitStatus> ended;
    while (!ended) {
        auto waited = child->wait_for(200ms);
        if (!waited) {
            // The child may still be running when the wait itself fails, so its process tree is
            // ended before returning.
            child->kill_tree();
            (void)platform::remove_file(log);
            return fail(fmt::format("Failed to run apt-get: {}", waited.error()));
        }
        ended = *waited;
        // Runs after the wait that saw the exit too, so complete lines written just before the end
        // are still reported.
        report();
    }
    // Must come before the log is removed; an unreadable log leaves the error without apt's
    // message.
    const std::string text = platform::utf8_lossy(platform::read_file(log).value_or(""));
    (void)platform::remove_file(log);
    if (ended->success()) return {};
    return fail(fmt::format("apt-get install failed: {}", last_message(text)));
}

}  // namespace kestrun
