#include "shell/settings.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/paths.h"

namespace kestrun::settings {

namespace {

struct Setting {
    std::string_view name;
    std::string_view default_value;
};

// One row per setting; the environment variable is "KESTRUN_" + name.
constexpr Setting kSettings[] = {
    {"APP_IDENTIFIER", "com.kestrun.panel"},
    {"SERVICE_BASE_URL", "https://api.kestrun.ai"},
    {"HELP_SITE_URL", "https://docs.kestrun.ai"},
    {"APP_DOWNLOAD_URL", "https://kestrun.ai/download"},
    {"TEAM_NAME", "Kestrun Team"},
    // Caps of a memory restore: downloaded bytes, unpacked bytes, archive entries.
    {"MEMORY_DOWNLOAD_MAX_BYTES", "1073741824"},
    {"MEMORY_RESTORE_MAX_BYTES", "4294967296"},
    {"MEMORY_RESTORE_MAX_ENTRIES", "100000"},
    // Label mixed with the wallet address into the stored API keys' AES key (the key
    // itself comes from a per-installation secret in the credential store).
    {"API_KEY_HMAC_LABEL", "kestrun-panel-apikey-enc-v001:"},
    {"WEB_DOMAIN", "kestrun.ai"},
    // How long the page may take to close the window after a close request.
    {"CLOSE_FALLBACK_MS", "10000"},
    // Test hook of the desktop window: "1" runs a probe of the page after it loads and
    // prints the result, and closes the window on a line "close" on stdin; "stubborn"
    // does the same with a page that never answers the close request.
    {"HOST_PROBE", ""},
    // The packaged resources; empty means "resources" next to the executable.
    {"RESOURCE_DIR", ""},
};

}  // namespace

std::string get(std::string_view name) {
    for (const auto& s : kSettings) {
        if (s.name != name) continue;
        std::string variable = "KESTRUN_" + std::string(name);
        if (auto value = platform::env(variable.c_str())) return *value;
        return std::string(s.default_value);
    }
    std::fprintf(stderr, "unknown setting %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

std::string default_value(std::string_view name) {
    for (const auto& s : kSettings) {
        if (s.name == name) return std::string(s.default_value);
    }
    std::fprintf(stderr, "unknown setting %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

}  // namespace kestrun::settings
