/*
 * Finds the folder that compose commands run in, and makes one when none is found. Candidate
 * folders are tried in order and the first that already holds a compose file wins; otherwise the
 * built-in template is written into a fallback folder. The result is a folder, not the file
 * itself, and a repeated call finds the file written earlier and leaves it alone.
 */
#include "sandbox/docker/compose_file.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrun::sandbox {

// The product's compose file. Both ports are published on 127.0.0.1 only, so neither is
// reachable from the network; "--bind lan" stays because the gateway inside the
// container must accept the connections Docker forwards to it.
const std::string_view kComposeTemplate =
    "services:\n"
    "  drumvale-gateway:\n"
    "    image: ${DRUMVALE_IMAGE:-drumvale:local}\n"
    "    environment:\n"
    "      HOME: /home/node\n"
    "      TERM: xterm-256color\n"
    "      DRUMVALE_GATEWAY_TOKEN: ${DRUMVALE_GATEWAY_TOKEN}\n"
    "      CLAUDE_AI_SESSION_KEY: ${CLAUDE_AI_SESSION_KEY}\n"
    "      CLAUDE_WEB_SESSION_KEY: ${CLAUDE_WEB_SESSION_KEY}\n"
    "      CLAUDE_WEB_COOKIE: ${CLAUDE_WEB_COOKIE}\n"
    "    volumes:\n"
    "      - ${DRUMVALE_CONFIG_DIR}:/home/node/.drumvale\n"
    "      - ${DRUMVALE_WORKSPACE_DIR}:/home/node/.drumvale/workspace\n"
    "    ports:\n"
    "      - \"127.0.0.1:${DRUMVALE_GATEWAY_PORT:-18789}:18789\"\n"
    "      - \"127.0.0.1:${DRUMVALE_BRIDGE_PORT:-18790}:18790\"\n"
    "    init: true\n"
    "    restart: unless-stopped\n"
    "    command:\n"
    "      [\n"
    "        \"node\",\n"
    "        \"dist/index.js\",\n"
    "        \"gateway\",\n"
    "        \"--bind\",\n"
    "        \"${DRUMVALE_GATEWAY_BIND:-lan}\",\n"
    "        \"--port\",\n"
    "        \"18789\",\n"
    "      ]\n";

namespace {

constexpr const char* kComposeName = "docker-compose.yml";

// Links are followed, so a link to a missing target counts as absent. The error code overload
// keeps a failed lookup from throwing.
bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

}  // namespace

std::vector<fs::path> core_dir_candidates() {
    std::vector<fs::path> candidates;
    // A value that is not valid UTF-8 is passed over, and the search goes on with the home folder.
    if (auto value = platform::env("DRUMVALE_CORE_PATH"); value && is_valid_utf8(*value)) {
        candidates.emplace_back(*value);
    }
    if (auto home = platform::home_dir()) candidates.push_back(*home / "pellmoor-core");
    return candidates;
}

fs::path fallback_core_dir() {
    if (auto home = platform::home_dir()) return *home / ".drumvale" / "docker";
    if (auto temp = platform::user_temp_dir()) return *temp / ".drumvale" / "docker";
    return fs::path("/nonexistent/.drumvale/docker");
}

Result<fs::path> write_compose_file() {
    for (const auto& candidate : core_dir_candidates()) {
        std::error_code ec;
        // canonical needs the path to exist, so a missing candidate ends up in ec and is skipped
        // instead of failing the whole search.
        auto resolved = fs::canonical(candidate, ec);
        if (ec) continue;
        if (entry_exists(resolved / kComposeName)) return resolved;
    }
    const auto dir = fallback_core_dir();
    std::error_code ignored;
    // The error can be ignored because a folder that could not be created makes the write below
    // fail, and that failure is reported.
    fs::create_directories(dir, ignored);
    const auto file = dir / kComposeName;
    if (entry_exists(file)) return dir;
    // The write is atomic, so a later call that checks only for the file's presence does not take
    // a half-written one for complete.
    if (auto written = platform::write_file_atomically(file, kComposeTemplate, platform::kReadableFile); !written) {
        return fail(fmt::format("Failed to write docker-compose.yml: {}", platform::os_error_text(written.error().value())));
    }
    return dir;
}

}  // namespace kestrun::sandbox
