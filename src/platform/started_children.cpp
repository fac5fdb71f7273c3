// The children spawn() started and nobody has waited for yet (process.h): a table of their
// process groups that a signal handler can walk, so what the process started ends with it,
// and its copy in a file for a watchdog, kept as a log of changes: "+<group>" when one is
// remembered, "-<group>" when it is forgotten, emptied whenever none is left.
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/process.h"

namespace kestrun::platform {

namespace {

// More children at once than the panel ever runs (a few tools, Docker calls, installers);
// one past them is not remembered and ends only by its own means.
constexpr size_t kRemembered = 256;
// A log longer than this is no log of ours: its first part is read.
constexpr size_t kLongestLog = 1 << 20;

// Free slots hold 0. Lock-free atomics: read in a signal handler.
std::array<std::atomic<ProcessId>, kRemembered> groups{};
static_assert(std::atomic<ProcessId>::is_always_lock_free);

std::once_flag at_exit;

// The file copy; its changes are written one at a time, in the table's order.
struct Copy {
    std::mutex mutex;
    fs::path path;
    std::optional<File> file;
};

Copy& copy() {
    static Copy kept;
    return kept;
}

bool none_remembered() {
    for (auto& slot : groups)
        if (slot.load() > 1) return false;
    return true;
}

// Best effort: a change that cannot be written leaves the watchdog that much less to end.
void note_change(char sign, ProcessId group) {
    auto& kept = copy();
    std::lock_guard lock(kept.mutex);
    if (!kept.file) return;
    if (sign == '-' && none_remembered()) {
        if (auto emptied = File::create(kept.path, Creation::Truncate, kPrivateFile)) {
            *kept.file = std::move(*emptied);
            return;
        }
    }
    (void)kept.file->write_all(fmt::format("{}{}\n", sign, group));
}

}  // namespace

void remember_started_child(ProcessId group) {
    if (group <= 1) return;
    std::call_once(at_exit, [] { std::atexit(kill_started_children); });
    for (auto& slot : groups) {
        ProcessId free = 0;
        if (slot.compare_exchange_strong(free, group)) {
            note_change('+', group);
            return;
        }
    }
}

void forget_started_child(ProcessId group) {
    if (group <= 1) return;
    for (auto& slot : groups) {
        ProcessId held = group;
        if (slot.compare_exchange_strong(held, 0)) {
            note_change('-', group);
            return;
        }
    }
}

void kill_started_children() {
    for (auto& slot : groups) {
        const ProcessId group = slot.load();
        if (group > 1) kill_process_group(group);
    }
}

void keep_started_children_in(const fs::path& file) {
    auto& kept = copy();
    std::lock_guard lock(kept.mutex);
    auto opened = File::create(file, Creation::Truncate, kPrivateFile);
    if (!opened) return;
    kept.path = file;
    kept.file = std::move(*opened);
    for (auto& slot : groups) {
        if (const ProcessId group = slot.load(); group > 1)
            (void)kept.file->write_all(fmt::format("+{}\n", group));
    }
}

std::vector<ProcessId> read_started_children(const fs::path& file) {
    auto content = read_regular_file(file);
    if (!content) return {};
    std::string_view text(content->data);
    text = text.substr(0, kLongestLog);
    std::set<ProcessId> left;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ProcessId group = 0;
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
        const auto [stop, ec] = std::from_chars(line.data() + 1, line.data() + line.size(), group);
        if (ec != std::errc() || stop != line.data() + line.size() || group <= 1) continue;
        if (line[0] == '+') left.insert(group);
        else left.erase(group);
    }
    return {left.begin(), left.end()};
}

}  // namespace kestrun::platform
