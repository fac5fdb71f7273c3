/*
 * Brings the gateway configuration into the needed form in a fixed series of small steps, and
 * generates the access token for one of them. The steps here go through run_step, which drops the
 * outcome, so a failed step does not stop those after it. ensure_config_value fills in a value
 * only where its path is missing, while the access token step also replaces an unusable value. The
 * steps that need the service token run before the legacy keys are removed.
 */
#include "config/ensure.h"

#include <cstdint>
#include <fmt/format.h>
#include <string_view>

#include "config/config_file.h"
#include "config/dotted_path.h"
#include "config/ensure_token_steps.h"
#include "platform/secure_random.h"
#include "shell/logs.h"

namespace kestrun::config {

namespace {

constexpr std::string_view kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTokenLength = 32;

// Runs one step's change; a step reports nothing, whatever it meets.
void run_step(const std::function<Result<Change>(json&)>& modify) { (void)update_gateway_config(modify, Backup::None); }

}  // namespace

Result<std::string> generate_gateway_token() {
    std::string token;
    token.reserve(kTokenLength);
    while (token.size() < kTokenLength) {
        unsigned char bytes[4];
        if (!platform::fill_secure_random(bytes)) return fail("secure random generator unavailable");
        // The first byte ends up on top, so the index comes from its upper six bits: 0x9C gives
        // 39, which is "n".
        const uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
        const uint32_t index = value >> 26;
        // Wrapping 62 and 63 round to the start would make "A" and "B" twice as likely as the
        // others. Skipping them means the loop may need more than 32 draws.
        if (index >= kTokenAlphabet.size()) continue;
        token.push_back(kTokenAlphabet[index]);
    }
    return token;
}

void ensure_config_value(const std::string& path, const json& value) {
    run_step([&](json& document) -> Result<Change> {
        const auto pieces = split_config_path(path);
        if (resolve_config_path(document, pieces) != nullptr) return Change::Keep;
        auto slot = place_config_path(document, pieces);
        // A member on the way is not an object. It is left alone rather than replaced to make room
        // for the value.
        if (!slot) return Change::Keep;
        **slot = value;
        return Change::Write;
    });
}

void ensure_gateway_mode() { ensure_config_value("gateway.mode", "local"); }

void ensure_gateway_auth_token() {
    // A token that is missing, not a text or empty is replaced: an empty token would leave
    // the gateway open to every local process. Any other existing token is kept.
    run_step([](json& document) -> Result<Change> {
        const auto pieces = split_config_path("gateway.auth.token");
        const json* current = resolve_config_path(document, pieces);
        // is_string has to be tested before get_ref, which throws for a value of another type.
        if (current != nullptr && current->is_string() && !current->get_ref<const std::string&>().empty()) {
            return Change::Keep;
        }
        auto slot = place_config_path(document, pieces);
        if (!slot) return Change::Keep;  // a member on the way is not an object
        // By now place_config_path may have added a null member to the document in memory.
        // Answering Keep when generation fails asks for no write, so that null is not meant to
        // reach the file.
        auto token = generate_gateway_token();
        if (!token) {
            debug_log(fmt::format("[Config] Cannot generate auth token: {}", token.error()));
            return Change::Keep;
        }
        // Only the length goes to the log, never the token itself.
        debug_log(fmt::format("[Config] Generated new auth token (len={})", token->size()));
        **slot = std::move(*token);
        return Change::Write;
    });
}

void ensure_bundled_skills_allowlist() {
    // The list is set as a whole and not merged: a file that allows just "bash" keeps exactly
    // that.
    ensure_config_value("skills.allowBundled",
                        json::array({"web-search", "web-fetch", "file-edit", "bash", "memory", "todos"}));
}

// If "gateway" has no "http", the walk adds http, endpoints and chatCompletions as objects before
// it sets enabled.
void ensure_chat_completions_endpoint() { ensure_config_value("gateway.http.endpoints.chatCompletions.enabled", true); }

void remove_legacy_config_keys(const std::vector<std::string>& paths) {
    run_step([&](json& document) -> Result<Change> {
        bool removed = false;
        for (const auto& path : paths) {
            auto pieces = split_config_path(path);
            // "gateway.logging" splits into the holder "gateway" and the member "logging". The
            // name is copied because pop_back destroys the original.
            const std::string last = pieces.back();
            pieces.pop_back();
            json* holder = resolve_config_path(document, pieces);
            // The holder is looked up and not placed, so cleaning up never creates objects. A
            // holder that loses its last member stays behind as {}.
            if (holder == nullptr || !holder->is_object() || !holder->contains(last)) continue;
            holder->erase(last);
            debug_log(fmt::format("[Config] Removed legacy key: {}", path));
            removed = true;
        }
        return removed ? Change::Write : Change::Keep;
    });
}

// Each step finishes its own update before the next starts, so later steps work on what earlier
// ones wrote.
void ensure_gateway_config(const std::optional<std::string>& kestrun_token) {
    debug_log("[Config] ensure_gateway_config() starting \u2014 all operations use direct file I/O (no subprocess)");
    debug_log("[Config] Ensuring gateway.mode...");
    ensure_gateway_mode();
    debug_log("[Config] Ensuring gateway.auth.token...");
    ensure_gateway_auth_token();
    debug_log("[Config] Ensuring skills.allowBundled...");
    ensure_bundled_skills_allowlist();
    debug_log("[Config] Ensuring gateway.http.endpoints.chatCompletions.enabled...");
    ensure_chat_completions_endpoint();
    if (kestrun_token) {
        // Masked already: each caller took it first (service_token.h take_service_token).
        debug_log("[Config] Disabling all channel plugins...");
        sanitize_channel_plugins();
        debug_log("[Config] Enabling Kestrun cron delivery channel...");
        ensure_kestrun_channel(*kestrun_token);
        debug_log("[Config] Setting Kestrun proxy provider with JWT token...");
        apply_kestrun_provider_config(*kestrun_token);
    } else {
        debug_log("[Config] No kestrun_token provided, preserving existing channel/provider config");
    }
    debug_log("[Config] Cleaning up legacy config keys...");
    remove_legacy_config_keys({"gateway.commands", "gateway.logging"});
    debug_log("[Config] ensure_gateway_config() completed OK");
}

}  // namespace kestrun::config
