#include "platform/process.h"

#include <cstdlib>
#include <fmt/format.h>

namespace kestrun::platform {

std::optional<std::string> Command::env_value(const std::string& name) const {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
        if (it->first == name) return it->second;
    }
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
}

std::string ExitStatus::describe() const {
    if (code) return fmt::format("exit code: {}", *code);
    return fmt::format("signal: {}", signal);
}

}  // namespace kestrun::platform
