#include "shell/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <string>

#include "platform/paths.h"
#include "shell/logs.h"

namespace kestrun::settings {

namespace {

struct Setting {
    std::string_view name;
    std::string_view default_value;
};

// Whether this build has the test hooks (CMake's KESTRUN_TEST_HOOKS).
#if defined(KESTRUN_TEST_HOOKS) && KESTRUN_TEST_HOOKS
constexpr bool kTestHooks = true;
#else
constexpr bool kTestHooks = false;
#endif

// One row per setting; the environment variable is "KESTRUN_" + name.
constexpr Setting kSettings[] = {
    {"APP_IDENTIFIER", "com.kestrun.panel"},
    {"SERVICE_BASE_URL", "https://api.kestrun.ai"},
    // The Origin the page's service requests carry through the host's fetch; empty: the
    // page's own origin.
    {"APP_ORIGIN", ""},
    // The Tarnquill points store's API host (its account-id endpoint lies below it).
    {"POINTS_STORE_API_URL", "https://api.tarnquill.com"},
    // The points store's purchase page host, the chain's nodes (comma-separated), the points
    // token, the one spender it may be approved for, and the chain id transactions are signed
    // for. A release fills them; empty, the page offers no purchase page and reads zeros.
    {"POINTS_STORE_URL", ""},
    {"CHAIN_RPC_NODES", ""},
    {"POINT_TOKEN_ADDRESS", ""},
    {"POINTS_SPENDER", ""},
    {"CHAIN_ID", ""},
    // How long an approval or cancellation waits for its receipt (milliseconds).
    {"CHAIN_RECEIPT_WAIT_MS", "300000"},
    // How long the message bridge waits for a reply's first content before it acknowledges
    // the message and lets the reply go on in the background, and how often it probes the
    // gateway while messages wait for it (milliseconds).
    {"BRIDGE_FIRST_CONTENT_WAIT_MS", "30000"},
    {"BRIDGE_QUEUE_PROBE_MS", "5000"},
    // How long a page's claim on a phone's message holds without being renewed: a page that
    // went away mid-answer leaves the message to another page this long after its last
    // renewal (milliseconds; the page renews every quarter of it).
    {"BRIDGE_CLAIM_LEASE_MS", "120000"},
    // How often the page asks for the gateway's status on every page (milliseconds): a
    // safety net for a gateway started or ended outside the panel; the gateway the panel
    // launched is told by its "gateway-status" events, and the main page asks every 15 s.
    {"GATEWAY_STATUS_POLL_MS", "60000"},
    // A stricter sign-in for the page: the service's challenge, whole, with "{address}" and
    // "{nonce}" filled in. Empty: the page signs any short challenge that holds the issued
    // nonce and the wallet's address and is no authorisation text.
    {"SIGN_IN_CHALLENGE", ""},
    {"HELP_SITE_URL", "https://docs.kestrun.ai"},
    {"APP_DOWNLOAD_URL", "https://kestrun.ai/download"},
    {"TEAM_NAME", "Kestrun Team"},
    // The npm package of the acpx plugin's xbird MCP server, pinned to an exact version
    // ("name@1.2.3" or "@scope/name@1.2.3"); without one the server is not configured.
    {"ACPX_XBIRD_PACKAGE", "@kestrun/xbird-mcp@1.0.0"},
    // Caps of a memory restore: downloaded bytes, unpacked bytes, archive entries.
    {"MEMORY_DOWNLOAD_MAX_BYTES", "1073741824"},
    {"MEMORY_RESTORE_MAX_BYTES", "4294967296"},
    {"MEMORY_RESTORE_MAX_ENTRIES", "100000"},
    // The longest text the configuration store writes (16 MiB).
    {"CONFIG_MAX_BYTES", "16777216"},
    // The largest workspace file (and the largest sum of files zipped together) that the
    // workspace commands read into memory (256 MiB).
    {"WORKSPACE_MAX_BYTES", "268435456"},
    // The largest whole chat reply the panel reads from the gateway (32 MiB); past it the
    // transfer is ended and the call fails. Streamed replies pass piece by piece instead.
    {"CHAT_REPLY_MAX_BYTES", "33554432"},
    // Label mixed with the wallet address into the stored API keys' AES key (the key
    // itself comes from a per-installation secret in the credential store).
    {"API_KEY_HMAC_LABEL", "kestrun-panel-apikey-enc-v001:"},
    {"WEB_DOMAIN", "kestrun.ai"},
    // The web chat page the main page opens: "/web" on the site.
    {"WEB_CHAT_URL", "https://kestrun.ai/web"},
    // How long a call waits for the credential store (the crash session, the API-key
    // secret; D-Bus would wait 25 s, an unanswered unlock prompt for ever).
    {"CREDENTIAL_CALL_TIMEOUT_MS", "2000"},
    // How long the page may take to close the window after a close request.
    {"CLOSE_FALLBACK_MS", "10000"},
    // The packaged resources; empty means "resources" next to the executable.
    {"RESOURCE_DIR", ""},
    // Download sources of the private Node.js runtime (base addresses; the paths below
    // them are fixed) and the China npm registry mirror used by npm and the network probe.
    {"NODE_DIST_OFFICIAL_URL", "https://nodejs.org"},
    {"NODE_DIST_CHINA_CDN_URL", "https://cdn.npmmirror.com"},
    {"NODE_DIST_CHINA_ALT_URL", "https://npmmirror.com"},
    {"NPM_CHINA_REGISTRY_URL", "https://registry.npmmirror.com"},
    // The QEMU sandbox's download server (path "/qemu") and the pinned digests of its two
    // files; with an empty digest that file is not installed.
    {"QEMU_DOWNLOAD_BASE_URL", "https://download.kestrun.ai/qemu"},
    {"QEMU_RUNTIME_SHA256", ""},
    {"QEMU_IMAGE_SHA256", ""},
    // The system's QEMU where the platform uses the distribution's package (Linux): the
    // executable's path; empty means qemu-system-x86_64 found on the search path.
    {"QEMU_SYSTEM_PATH", ""},
    // Expected SHA-256 (hex) of each runtime archive, keyed by the archive's name in upper
    // case with every other character as "_". Empty: taken from the release's
    // SHASUMS256.txt on the official site (a mirror's only when that cannot be reached).
    {"NODE_SHA256_NODE_V22_22_1_LINUX_X64_TAR_GZ", ""},
    {"NODE_SHA256_NODE_V22_22_1_LINUX_ARM64_TAR_GZ", ""},
    {"NODE_SHA256_NODE_V22_22_1_WIN_X64_ZIP", ""},
    // Runtime download: connect time-out, and the low-speed rule (fewer than BYTES in
    // WINDOW_MS ends the attempt) in place of a limit on the whole transfer.
    {"NODE_DOWNLOAD_CONNECT_TIMEOUT_MS", "15000"},
    {"NODE_DOWNLOAD_LOW_SPEED_BYTES", "1024"},
    {"NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS", "30000"},
    // Network-location probe: request time-out, and the answer time under which the China
    // sources are preferred.
    {"NETWORK_PROBE_TIMEOUT_MS", "3000"},
    {"NETWORK_PROBE_THRESHOLD_MS", "1000"},
    // npm: the dependency installation and the native rebuild after it.
    {"NPM_INSTALL_TIMEOUT_SECS", "300"},
    {"NPM_REBUILD_TIMEOUT_SECS", "120"},
    // Docker: the limit of each status probe, Docker Desktop's download page, the three
    // registry mirrors offered in China and the host the China network test connects to.
    {"DOCKER_PROBE_TIMEOUT_SECS", "15"},
    // Docker: the limit of every other call (an image build or load: the second); past it
    // the call is ended with its process group.
    {"DOCKER_CALL_TIMEOUT_MS", "60000"},
    {"DOCKER_IMAGE_TIMEOUT_MS", "3600000"},
    {"DOCKER_DESKTOP_DOWNLOAD_URL", "https://www.docker.com/products/docker-desktop/"},
    // Docker Engine (Linux): the page of Docker's own package repository, and the daemon's
    // configuration file (empty: /etc/docker/daemon.json, or the rootless daemon's).
    {"DOCKER_ENGINE_INSTALL_URL", "https://docs.docker.com/engine/install/debian/"},
    {"DOCKER_DAEMON_CONFIG_PATH", ""},
    {"DOCKER_MIRROR_ALIYUN_URL", "https://registry.cn-hangzhou.aliyuncs.com"},
    {"DOCKER_MIRROR_TENCENT_URL", "https://mirror.ccs.tencentyun.com"},
    {"DOCKER_MIRROR_NETEASE_URL", "https://hub-mirror.c.163.com"},
    {"CHINA_NETWORK_PROBE_URL", "https://www.baidu.com"},
    // The global installation road: the page that explains installing Node.js, the
    // package npm installs globally (an exact version), and a gateway source checkout to
    // build from instead (empty: none outside debug builds).
    {"NODE_DOWNLOAD_PAGE_URL", "https://nodejs.org/en/download"},
    {"GLOBAL_DRUMVALE_SPEC", "drumvale@2026.1.0"},
    {"DEV_CHECKOUT_DIR", ""},
    // How long each program's "--version" may take in the system check.
    {"VERSION_PROBE_TIMEOUT_MS", "10000"},
    // Document text extraction: the time limit of one extraction, the most text a tool
    // hands over (16 MiB); the Windows build of catdoc and its expected SHA-256 (hex). No
    // build is pinned by default: without both, catdoc.exe is never downloaded.
    {"DOC_TOOL_TIMEOUT_SECS", "30"},
    {"DOC_TEXT_MAX_BYTES", "16777216"},
    {"CATDOC_DOWNLOAD_URL", ""},
    {"CATDOC_SHA256", ""},
    // The pages named when a package manager of the document tools is missing.
    {"CHOCOLATEY_INSTALL_URL", "https://chocolatey.org/install"},
    {"HOMEBREW_URL", "https://brew.sh"},
    // The markdown search tool: the Bun runtime's archive (the Linux x64 build as published
    // in the npm registry) with its SHA-256, the qmd package and the exact source installed
    // (empty: the package at the version the panel pins).
    {"BUN_ARCHIVE_URL", "https://registry.npmjs.org/@oven/bun-linux-x64/-/bun-linux-x64-1.4.4.tgz"},
    {"BUN_ARCHIVE_SHA256", "93ca5a2abe45f3bcac6dd55baff8bb06c4ac824b70f89650b54e5c8b80dbef18"},
    {"QMD_PACKAGE", "@tobilu/qmd"},
    {"QMD_PACKAGE_SOURCE", ""},
    // Container mode: the model proxy the container gateway's configuration names, and the
    // waits after a container start and after a creation's compose start.
    {"CONTAINER_PROXY_BASE_URL", "https://api.kestrun.ai/api/v1/proxy/v1"},
    {"CONTAINER_START_WAIT_MS", "2000"},
    {"CONTAINER_CREATE_WAIT_MS", "3000"},
};

// Settings that only a build with the test hooks (KESTRUN_TEST_HOOKS) takes from the
// environment; any other build always has the compiled default, whatever the environment
// says, so nothing outside the tests can widen what the panel trusts.
constexpr Setting kTestSettings[] = {
    // An armored OpenPGP public key file trusted beside the Node.js releasers' keys when
    // the runtime's checksum list is checked (the tests sign their lists with it).
    {"NODE_RELEASE_TEST_KEY_FILE", ""},
    // The watchdog's pause before it starts a crashed panel again (milliseconds).
    {"WATCHDOG_RESTART_PAUSE_MS", "5000"},
    // How long a later start asks the running panel in all before it gives up on it
    // (milliseconds).
    {"INSTANCE_ASK_LIMIT_MS", "5000"},
    // "1": the panel (--run) crashes as it starts, aborting before it loads its module (the
    // watchdog's tests run the real executable to its last crash).
    {"PANEL_CRASH_AT_START", ""},
};

bool listed(std::string_view name) {
    auto named = [&](const Setting& s) { return s.name == name; };
    return std::ranges::any_of(kSettings, named) || std::ranges::any_of(kTestSettings, named);
}

// A name the tables do not list (one made at run time, say from a downloaded file's name)
// reads as absent: an empty value. Each such name is logged once.
std::string unknown_setting(std::string_view name) {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> logged;
    {
        std::lock_guard lock(mutex);
        if (!logged.emplace(name).second) return {};
    }
    debug_log(fmt::format("[Settings] unknown setting {}, read as absent", name));
    return {};
}

// An override inside [low, high] (and not zero when zero means nothing), else the
// compiled default, which must itself be such a number.
uint64_t number_within(std::string_view name, IfZero zero, uint64_t high) {
    const uint64_t low = zero == IfZero::UseDefault ? 1 : 0;
    auto usable = [&](const std::string& text) {
        auto value = parse_number(text);
        return value && *value >= low && *value <= high ? value : std::nullopt;
    };
    if (auto value = usable(get(name))) return *value;
    if (auto value = usable(default_value(name))) return *value;
    if (!listed(name)) return low;  // absent, logged by get
    std::fprintf(stderr, "setting %.*s has no numeric default\n", static_cast<int>(name.size()), name.data());
    std::abort();
}

}  // namespace

std::string get(std::string_view name) {
    for (const auto& s : kSettings) {
        if (s.name != name) continue;
        std::string variable = "KESTRUN_" + std::string(name);
        if (auto value = platform::env(variable.c_str())) return *value;
        return std::string(s.default_value);
    }
    for (const auto& s : kTestSettings) {
        if (s.name != name) continue;
        if (kTestHooks) {
            std::string variable = "KESTRUN_" + std::string(name);
            if (auto value = platform::env(variable.c_str())) return *value;
        }
        return std::string(s.default_value);
    }
    return unknown_setting(name);
}

std::string default_value(std::string_view name) {
    for (const auto& s : kSettings) {
        if (s.name == name) return std::string(s.default_value);
    }
    for (const auto& s : kTestSettings) {
        if (s.name == name) return std::string(s.default_value);
    }
    return unknown_setting(name);
}

std::optional<uint64_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign or blank for an unsigned number; the whole text must be used.
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

uint64_t number(std::string_view name, IfZero zero) { return number_within(name, zero, UINT64_MAX); }

std::chrono::milliseconds milliseconds(std::string_view name, IfZero zero) {
    constexpr auto high = static_cast<uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(number_within(name, zero, high)));
}

}  // namespace kestrun::settings
