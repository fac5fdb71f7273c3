#pragma once
// The names of a replacement's temporary files, shared by every system's part:
// ".<name>.tmp-<writer's process id>-XXXXXX".
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/process_id.h"

namespace kestrun::platform::replacement_names {

// Long names are cut so that the temporary name stays within the system's limit.
inline constexpr size_t kKeptNameBytes = 100;

// The part of the temporary name before the writer's id: ".<name>.tmp-".
inline std::string temporary_prefix(const std::string& name) { return "." + name.substr(0, kKeptNameBytes) + ".tmp-"; }

// ".<name>.tmp-<pid>-XXXXXX" with six random letters and digits.
inline std::string temporary_name(const std::string& name) {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string suffix(6, '\0');
    for (auto& c : suffix) c = kAlphabet[pick(random)];
    return temporary_prefix(name) + std::to_string(current_process_id()) + "-" + suffix;
}

// The writer's id in a temporary name made by temporary_name; nothing for another name.
inline std::optional<ProcessId> writer_of(std::string_view entry, std::string_view prefix) {
    if (!entry.starts_with(prefix)) return std::nullopt;
    entry.remove_prefix(prefix.size());
    const auto dash = entry.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10 || entry.size() - dash - 1 != 6) return std::nullopt;
    ProcessId pid = 0;
    for (const char c : entry.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

}  // namespace kestrun::platform::replacement_names
