/*
 * Reads a fixed list of settings for the page, wraps them in a script, and cuts URLs down to the
 * origins a content-security policy names. Values are looked up afresh on each call, so a script
 * built earlier keeps the older ones.
 */
#include "host/page_settings.h"

#include <fmt/format.h>

#include "shell/settings.h"

namespace kestrun::host {

namespace {

constexpr const char* kPageSettingNames[] = {
    "SERVICE_BASE_URL", "APP_ORIGIN", "POINTS_STORE_API_URL",  "POINTS_STORE_URL", "CHAIN_RPC_NODES", "POINT_TOKEN_ADDRESS",
    "POINTS_SPENDER",   "CHAIN_ID",   "CHAIN_RECEIPT_WAIT_MS", "APP_DOWNLOAD_URL", "WEB_CHAT_URL",
    "BRIDGE_FIRST_CONTENT_WAIT_MS", "BRIDGE_QUEUE_PROBE_MS", "GATEWAY_STATUS_POLL_MS", "SIGN_IN_CHALLENGE"};

}  // namespace

ordered_json page_settings() {
    ordered_json out = ordered_json::object();
    for (const char* name : kPageSettingNames) out[name] = settings::get(name);
    return out;
}

std::string page_settings_script() {
    // ASCII-only JSON: a value cannot end the script or change its meaning.
    auto text = page_settings().dump(-1, ' ', true, json::error_handler_t::replace);
    // The doubled braces are fmt's escape for literal ones; only the single pair takes the JSON.
    return fmt::format(
        "Object.defineProperty(window, \"__KESTRUN_PAGE_SETTINGS__\", {{ value: Object.freeze({}), enumerable: false, "
        "configurable: false, writable: false }});",
        text);
}

std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    auto scheme = url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https") return "";
    auto path = url.find_first_of("/?#", scheme_end + 3);
    auto origin = url.substr(0, path);
    if (origin.size() == scheme_end + 3 || origin.find_first_of(" ;,'\"") != std::string::npos) return "";
    return origin;
}

}  // namespace kestrun::host
