/*
 * Builds channel lists from two sources, the configuration document and the gateway's status JSON,
 * in the same ChannelInfo records. The live listing tries the gateway first and drops to the
 * configuration on failure, while the login status is looked up in the configuration's list alone.
 * The two sources treat gaps differently: the configuration path makes up account ids and adds
 * catalogue channels, whereas the status path keeps only what the gateway reported.
 */
#include "config/channels/listing.h"

#include <fmt/format.h>

#include <set>

#include "base/json_limits.h"
#include "base/json_shape.h"
#include "config/channels/catalogue.h"
#include "config/channels/gateway_cli.h"
#include "config/config_file.h"
#include "platform/text.h"

namespace kestrun::config {

namespace {

// A missing `enabled` counts as true here, and the last value marks the account as configured.
// linked and connected keep the record's defaults, since the configuration does not tell them.
ChannelAccount configured_account(std::string id, const json& entry) {
    return ChannelAccount{std::move(id), text_member(entry, "name"), bool_member(entry, "enabled", true), true};
}

// Tells an `accounts` object that really holds accounts from an empty one or one with plain values
// only, such as {"x": 1}.
bool has_object_member(const json& value) {
    if (!value.is_object()) return false;
    for (const auto& member : value) {
        if (member.is_object()) return true;
    }
    return false;
}

}  // namespace

std::vector<ChannelAccount> configured_accounts(const json& entry) {
    std::vector<ChannelAccount> accounts;
    if (!entry.is_object()) return accounts;
    const json* listed = shape::find_member(entry, "accounts");
    // An array settles the matter even when empty: credentials beside it on the channel entry then
    // yield no "default" account.
    if (listed != nullptr && listed->is_array()) {
        for (size_t i = 0; i < listed->size(); ++i) {
            const auto& element = (*listed)[i];
            // The made-up id uses the zero-based position in the array, so a second element
            // without an id becomes "account-1", and its id shifts if an earlier element is
            // removed.
            auto id = text_member(element, "id").value_or(fmt::format("account-{}", i));
            accounts.push_back(configured_account(std::move(id), element));
        }
        return accounts;
    }
    // An object without object members falls through to the single-account rule: {"accounts": {},
    // "token": "x"} still gives "default".
    if (listed != nullptr && has_object_member(*listed)) {
        for (const auto& [key, member] : listed->items()) {
            if (member.is_object()) accounts.push_back(configured_account(key, member));
        }
        return accounts;
    }
    const bool has_credentials = entry.contains("botToken") || entry.contains("token") || entry.contains("appToken");
    // Here a missing `enabled` counts as false, so an empty entry gives no account. {"botToken":
    // "x"} gives one that is enabled and configured; {"enabled": true} gives one that is enabled
    // but not configured, which is why the flag is overwritten below.
    if (has_credentials || bool_member(entry, "enabled", false)) {
        auto account = configured_account("default", entry);
        account.configured = has_credentials;
        accounts.push_back(std::move(account));
    }
    return accounts;
}

std::vector<ChannelInfo> channels_from_config(const json& config) {
    std::vector<ChannelInfo> channels;
    // The transparent comparison lets the catalogue's ids be looked up without building a string
    // for each.
    std::set<std::string, std::less<>> listed;
    const json* section = shape::find_member(config, "channels");
    if (section != nullptr && section->is_object()) {
        for (const auto& [key, entry] : section->items()) {
            if (key == "defaults") continue;
            channels.push_back(ChannelInfo{key, channel_label(key), configured_accounts(entry), std::nullopt});
            listed.insert(key);
        }
    }
    // Channels without an entry come last and have no accounts, so get_channel_login_status finds
    // them and answers all false instead of "Channel not found".
    for (const auto& row : kChannelCatalogue) {
        if (!listed.contains(row.id)) channels.push_back(ChannelInfo{std::string(row.id), std::string(row.label), {}, {}});
    }
    return channels;
}

Result<std::vector<ChannelInfo>> list_configured_channels() { return channels_from_config(TRY(read_gateway_config())); }

Result<std::vector<ChannelInfo>> parse_channels_status(std::string_view text) {
    auto parsed = parse_json_limited<json>(text);
    if (!parsed) return fail(fmt::format("Failed to parse channels status: {}", parsed.error()));
    const json& status = *parsed;
    std::vector<ChannelInfo> channels;
    const json* by_channel = shape::find_member(status, "channelAccounts");
    // Valid JSON without this object counts as a status with no channels, a success rather than an
    // error.
    if (by_channel == nullptr || !by_channel->is_object()) return channels;
    const json* defaults = shape::find_member(status, "channelDefaultAccountId");
    for (const auto& [key, listed] : by_channel->items()) {
        ChannelInfo info{key, channel_label(key), {}, defaults ? text_member(*defaults, key) : std::nullopt};
        // A channel whose value is not an array is still listed, with no accounts.
        if (listed.is_array()) {
            for (const auto& element : listed) {
                auto id = text_member(element, "accountId");
                // No id is made up here: an element without a text accountId is left out. Flags
                // missing from the others count as false, `enabled` too.
                if (!id) continue;
                info.accounts.push_back(ChannelAccount{*id, text_member(element, "name"),
                                                       bool_member(element, "enabled", false),
                                                       bool_member(element, "configured", false),
                                                       bool_member(element, "linked", false),
                                                       bool_member(element, "connected", false)});
            }
        }
        channels.push_back(std::move(info));
    }
    return channels;
}

Result<std::vector<ChannelInfo>> list_channels_live(const App& app) {
    auto run = run_gateway_cli(app, {"channels", "status", "--json"}, gateway_cli_limits().listing_seconds,
                               "[Channels]");
    // The output is already masked by run_gateway_cli. Bytes that are not UTF-8 are replaced
    // first, because JSON text has to be UTF-8. A parse error is dropped and leads to the
    // configuration's list.
    if (run && run->status.success()) {
        if (auto parsed = parse_channels_status(platform::utf8_lossy(run->out))) return parsed;
    }
    return list_configured_channels();
}

Result<ordered_json> get_channel_login_status(const std::string& channel, const std::optional<std::string>& account_id) {
    const auto channels = TRY(list_configured_channels());
    // found and account point into `channels`, which must stay alive and unchanged until the
    // answer is built.
    const ChannelInfo* found = nullptr;
    for (const auto& info : channels) {
        if (info.channel == channel) {
            found = &info;
            break;
        }
    }
    if (found == nullptr) return fail(fmt::format("Channel not found: {}", channel));
    const ChannelAccount* account = nullptr;
    for (const auto& candidate : found->accounts) {
        // Without an id the first account matches at once; among duplicate ids the first wins.
        // With no match account stays null, and the tests below guard against reading through it.
        if (!account_id || candidate.id == *account_id) {
            account = &candidate;
            break;
        }
    }
    ordered_json answer = ordered_json::object();
    answer["channel"] = channel;
    if (account != nullptr) answer["accountId"] = account->id;
    answer["linked"] = account != nullptr && account->linked;
    answer["connected"] = account != nullptr && account->connected;
    answer["enabled"] = account != nullptr && account->enabled;
    return answer;
}

ordered_json supported_channels() {
    ordered_json rows = ordered_json::array();
    // Two pairs that each start with a string make nlohmann's initialiser list an object, not an
    // array of arrays.
    for (const auto& row : kChannelCatalogue) rows.push_back(ordered_json{{"name", row.id}, {"label", row.label}});
    return rows;
}

}  // namespace kestrun::config
