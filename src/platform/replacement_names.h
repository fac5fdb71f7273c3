#pragma once
// The names of a replacement's temporary files, shared by every system's part:
// ".<name>.tmp-<writer's process id>-XXXXXX".
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/process_id.h"

namespace kestrun::platform::replacement_names {

// Long names are cut so that the temporary name stays within the system's limit.
inline constexpr size_t kKeptNameBytes = 100;

// The part of the temporary name before the writer's id: ".<name>.tmp-".
inline std::string temporary_prefix(const std::string& name) {
    return fmt::format(".{}.tmp-", name.substr(0, kKeptNameBytes));
}

// The letters and digits of a temporary name's last six characters.
inline constexpr std::string_view kSuffixAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ".<name>.tmp-<pid>-XXXXXX" with six random letters and digits.
inline std::string temporary_name(const std::string& name) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kSuffixAlphabet.size() - 1);
    std::string suffix(6, '\0');
    for (auto& c : suffix) c = kSuffixAlphabet[pick(random)];
    return fmt::format("{}{}-{}", temporary_prefix(name), current_process_id(), suffix);
}

// The writer's id in a temporary name made by temporary_name; nothing for another name.
inline std::optional<ProcessId> writer_of(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const auto dash = entry.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || entry.size() - dash - 1 != 6) return std::nullopt;
    for (const char c : entry.substr(dash + 1)) {
        if (kSuffixAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    ProcessId pid = 0;
    for (const char c : entry.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// The same for the temporary name of any file: ".<name>.tmp-<pid>-XXXXXX" with a name of
// at least one byte. Read from the end, since the name may hold ".tmp-" itself.
inline std::optional<ProcessId> writer_of_any(std::string_view entry) {
    constexpr std::string_view kMark = ".tmp-";
    if (entry.size() < 7 || entry[entry.size() - 7] != '-') return std::nullopt;
    const auto head = entry.substr(0, entry.size() - 7);  // ".<name>.tmp-<pid>"
    const auto last_other = head.find_last_not_of("0123456789");
    if (last_other == std::string_view::npos) return std::nullopt;
    const auto prefix = head.substr(0, last_other + 1);
    if (prefix.size() < kMark.size() + 2 || prefix.front() != '.' || !prefix.ends_with(kMark)) return std::nullopt;
    return writer_of(entry, prefix);
}

}  // namespace kestrun::platform::replacement_names
