// The two account commands that work on the panel's side alone: the enabled flag in the
// configuration file and the stored credentials folder.
#include <fmt/format.h>

#include <cstdio>

#include "config/channels/accounts.h"
#include "config/channels/catalogue.h"
#include "config/channels/listing.h"
#include "config/config_file.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace kestrun::config {

namespace {

// Sets the flag on the account `account_id` of a channel entry, in whichever layout the
// entry holds its accounts; an error when the entry has no such account.
Status set_account_flag(json& entry, const std::string& account_id, bool enabled) {
    auto accounts = entry.find("accounts");
    if (accounts != entry.end() && accounts->is_array()) {
        for (auto& element : *accounts) {
            if (element.is_object() && element.value("id", json()) == json(account_id)) {
                element["enabled"] = enabled;
                return {};
            }
        }
        return fail(fmt::format("Account not found: {}", account_id));
    }
    // The object layout, or an entry whose listing shows the one "default" account: that
    // account's own flag, which the gateway reads and the start's clean-up keeps.
    const auto listed = configured_accounts(entry);
    const bool listed_here = std::any_of(listed.begin(), listed.end(), [&](const auto& a) { return a.id == account_id; });
    const bool writable = accounts == entry.end() || accounts->is_null() || accounts->is_object();
    if (!listed_here || !writable) return fail(fmt::format("Account not found: {}", account_id));
    entry["accounts"][account_id]["enabled"] = enabled;
    return {};
}

}  // namespace

Status set_channel_enabled(const std::string& channel, const std::string& account_id, bool enabled) {
    return update_gateway_config(
        [&](json& config) -> Result<Change> {
            auto channels = config.is_object() ? config.find("channels") : config.end();
            if (!config.is_object() || channels == config.end() || !channels->is_object()) {
                return fail(fmt::format("Channel not found: {}", channel));
            }
            auto entry = channels->find(channel);
            if (entry == channels->end() || !entry->is_object()) return fail(fmt::format("Channel not found: {}", channel));
            TRY(set_account_flag(*entry, account_id, enabled));
            return Change::Write;
        },
        Backup::Copy);
}

Status clear_channel_credentials(const std::string& channel, const std::optional<std::string>& account_id) {
    TRY(validate_channel_account(channel, account_id));
    const auto state = TRY(gateway_state_dir());
    const auto channel_dir = state / "credentials" / channel;
    const auto target = channel_dir / account_id.value_or("default");
    for (const auto& step : {state / "credentials", channel_dir}) {
        auto info = platform::link_info(step);
        if (info && info->kind == platform::FileKind::Link) {
            return fail(fmt::format("Failed to clear credentials: {} is a symbolic link", step.string()));
        }
    }
    auto info = platform::link_info(target);
    if (!info) {
        std::fprintf(stderr, "[Channel] No credentials to clear: %s\n", platform::path_utf8(target).c_str());
        return {};
    }
    std::error_code ec;
    if (info->kind == platform::FileKind::Link) {
        if (auto removed = platform::remove_file(target); !removed) ec = removed.error();
    } else {
        fs::remove_all(target, ec);  // never follows a link inside the folder
    }
    if (ec) return fail(fmt::format("Failed to clear credentials: {}", platform::os_error_text(ec.value())));
    std::fprintf(stderr, "[Channel] Cleared credentials: %s\n", platform::path_utf8(target).c_str());
    return {};
}

}  // namespace kestrun::config
