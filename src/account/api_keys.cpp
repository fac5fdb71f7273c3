/*
 * Stores, lists and deletes the user's API keys and keeps the API preference, all inside the panel
 * configuration. Reads go through load_panel_config; changes run as a callback of
 * update_panel_config, which answers either an error or the request to write. Saving builds a
 * complete record, with its preview, ciphertext, id and time, before it replaces the provider's
 * earlier one, so a failed encryption leaves the old key in the list. Listing turns each record
 * into a view without the ciphertext.
 */
#include "account/api_keys.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json_text.h"
#include "platform/calendar_time.h"

namespace kestrun::account {

namespace {

struct ProviderName {
    std::string_view provider;
    std::string_view name;
};

// A provider without a row, such as "xai", is displayed under its id.
constexpr ProviderName kProviderNames[] = {
    {"anthropic", "Anthropic"},
    {"openai", "OpenAI"},
    {"google", "Google AI"},
    {"deepseek", "DeepSeek"},
    {"slack", "Slack"},
    {"discord", "Discord"},
    {"notion", "Notion"},
    {"linear", "Linear"},
    {"spotify", "Spotify"},
    {"todoist", "Todoist"},
    {"elevenlabs", "ElevenLabs"},
    {"philips-hue", "Philips Hue"},
    {"homeassistant", "Home Assistant"},
};

}  // namespace

// The 16 letters "abcdefghijklmnop" give "abc...****mnop", and the 9 letters "abcdefghi" give
// "ab...****hi", so at most seven bytes are shown.
std::string make_key_preview(std::string_view key) {
    const size_t n = key.size();
    if (n < 9) return "****";
    // Both cuts move outwards, so they can only show less. With three 3-byte characters (n = 9)
    // the head falls from 2 to 0 and the tail moves from 7 to 9, which leaves "...****".
    size_t head = std::min<size_t>(n / 4, 3);
    while (head > 0 && is_utf8_continuation(key[head])) --head;
    size_t tail = n - std::min<size_t>(n / 4, 4);
    while (tail < n && is_utf8_continuation(key[tail])) ++tail;
    return fmt::format("{}...****{}", key.substr(0, head), key.substr(tail));
}

std::string provider_display_name(std::string_view provider) {
    for (const auto& row : kProviderNames) {
        if (row.provider == provider) return std::string(row.name);
    }
    return std::string(provider);
}

std::string created_at_text(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    // Rounds down, not towards zero, so the remainder is never negative: 1.5 s before 1970 becomes
    // -2 s and 500,000,000 ns.
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    const std::tm tm = platform::utc_calendar_time(t);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        // The shortest form that loses nothing is taken: 250,000,000 ns gives ".250", 250,500,000
        // gives ".250500" and 1 gives ".000000001".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

ordered_json to_api_key_info(const StoredApiKey& key) {
    ordered_json info;
    info["id"] = key.id;
    info["provider"] = key.provider;
    info["name"] = key.name;
    info["keyPreview"] = key.key_preview.empty() ? std::string("****") : key.key_preview;
    info["createdAt"] = key.created_at;
    // The field is present even without a recorded use, and is then null.
    info["lastUsed"] = key.last_used ? ordered_json(*key.last_used) : ordered_json(nullptr);
    info["isValid"] = true;
    return info;
}

Status save_user_api_key(std::string_view provider, std::string_view api_key,
                         const std::optional<std::string>& wallet_address, const KeyEncryption& how,
                         std::chrono::system_clock::time_point now) {
    // The file is loaded (and its errors answered) before the wallet address is looked at.
    return update_panel_config([&](PanelConfig& config) -> Result<config::Change> {
        if (!wallet_address) return fail("Wallet address is required to encrypt API key");
        if (wallet_address->empty()) return fail("Wallet address cannot be empty");

        StoredApiKey key;
        key.key_preview = make_key_preview(api_key);
        key.encrypted_key = TRY(encrypt_api_key(api_key, *wallet_address, how));
        const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
        // Whole seconds are enough for the id, for example "openai_1700000000": a second save
        // within the same second repeats it, but the earlier record is removed below.
        key.id = fmt::format("{}_{}", provider, seconds);
        key.provider = std::string(provider);
        key.name = provider_display_name(provider);
        key.created_at = created_at_text(now);

        // Leaves one key per provider. The new record goes to the end, so saving a provider again
        // also moves it to the end of the list.
        std::erase_if(config.api_keys, [&](const StoredApiKey& k) { return k.provider == provider; });
        config.api_keys.push_back(std::move(key));
        return config::Change::Write;
    });
}

// An unknown id is not an error, so deleting the same key twice gives the same answer.
Status delete_user_api_key(std::string_view key_id) {
    // Written back also when nothing matched.
    return update_panel_config([&](PanelConfig& config) -> Result<config::Change> {
        std::erase_if(config.api_keys, [&](const StoredApiKey& k) { return k.id == key_id; });
        return config::Change::Write;
    });
}

Result<ordered_json> get_user_api_keys() {
    const auto config = TRY(load_panel_config());
    ordered_json out = ordered_json::array();
    for (const auto& key : config.api_keys) out.push_back(to_api_key_info(key));
    return out;
}

Result<std::string> get_api_preference() {
    auto config = TRY(load_panel_config());
    // An empty preference stands for the default, so setting it to "" brings the default back.
    if (config.api_preference.empty()) return std::string(kDefaultApiPreference);
    return std::move(config.api_preference);
}

Status set_api_preference(std::string_view preference) {
    return update_panel_config([&](PanelConfig& config) -> Result<config::Change> {
        config.api_preference = std::string(preference);
        return config::Change::Write;
    });
}

}  // namespace kestrun::account
