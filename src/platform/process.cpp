/*
 * Answers which environment value a child will see, splits and joins search paths, and puts an
 * exit status into words.
 */
#include "platform/process.h"

#include <cstdlib>
#include <fmt/format.h>

namespace kestrun::platform {

std::optional<std::string> Command::env_value(const std::string& name) const {
    // Searched from the back: a name set twice takes its last value, as in the child's merged
    // environment.
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

std::vector<std::string> search_path_folders(std::string_view search_path) {
    std::vector<std::string> folders;
    for (size_t start = 0; start <= search_path.size();) {
        auto end = search_path.find(search_path_separator(), start);
        if (end == std::string_view::npos) end = search_path.size();
        // With ':' as separator, "/a::/b" yields "/a", skips the empty entry at 3, then yields
        // "/b"; start becomes 7, past the size 6, ending the loop.
        if (end > start) folders.emplace_back(search_path.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

std::string search_path_with(const std::string& first, const std::optional<std::string>& rest) {
    if (!rest || rest->empty()) return first;
    return first + search_path_separator() + *rest;
}

std::string ExitStatus::describe() const {
    // Tests presence, not value, so code 0 still prints "exit code: 0".
    if (code) return fmt::format("exit code: {}", *code);
    return fmt::format("signal: {}", signal);
}

}  // namespace kestrun::platform
