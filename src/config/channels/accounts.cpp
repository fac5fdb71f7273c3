#include "config/channels/accounts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "config/channels/catalogue.h"
#include "config/channels/channel_secrets.h"
#include "config/channels/gateway_cli.h"
#include "config/channels/records.h"
#include "config/config_file.h"
#include "config/panel_channels.h"
#include "config/state_dir.h"
#include "platform/text.h"

namespace kestrun::config {

namespace {

// Runs an account command of the gateway's command line while holding the
// configuration's write lock (the gateway writes the file meanwhile). `failure` is the
// command's text for a non-zero exit, with one {} for the standard error. `secret_args`
// follow `args` on the gateway's `process.argv` without showing on the command line.
Status run_account_command(const App& app, const std::vector<std::string>& args, std::string_view failure,
                           const std::vector<std::string>& secret_args = {}) {
    auto lock = lock_gateway_config();  // a lock that cannot be taken does not stop the run
    auto run = run_gateway_cli(app, args, gateway_cli_limits().account_seconds, "[Channels]", secret_args);
    if (!run) {
        if (run.error().kind == RunErrorKind::TimedOut) return fail(run.error().text);
        return fail(fmt::format("Failed to run command: {}", run.error().text));
    }
    if (!run->status.success()) return fail(fmt::format(fmt::runtime(failure), platform::utf8_lossy(run->err)));
    return {};
}

// Denies the channel's plugin and turns its entry off; answers whether anything changed.
bool deny_plugin(json& config, const std::string& channel) {
    if (!config.is_object()) return false;
    auto plugins = config.find("plugins");
    if (plugins == config.end() || !plugins->is_object()) return false;
    bool changed = false;
    if (!plugins->contains("deny")) (*plugins)["deny"] = json::array();
    json& deny = (*plugins)["deny"];
    if (deny.is_array() && std::find(deny.begin(), deny.end(), json(channel)) == deny.end()) {
        deny.push_back(channel);
        std::fprintf(stderr, "[Channels] Added %s to plugins.deny after logout\n", channel.c_str());
        changed = true;
    }
    auto entries = plugins->find("entries");
    if (entries != plugins->end() && entries->is_object()) {
        auto entry = entries->find(channel);
        if (entry != entries->end() && entry->is_object()) {
            (*entry)["enabled"] = false;
            changed = true;
        }
    }
    return changed;
}

}  // namespace

Status add_channel_account(const App& app, const std::string& channel, const std::string& account_id,
                           const json& config) {
    TRY(validate_channel_account(channel, account_id));
    const std::vector<std::string> args{"channels", "add", fmt::format("--channel={}", channel),
                                        fmt::format("--account={}", account_id)};
    // The tokens come last, as the gateway has always seen them, but off the command line.
    std::vector<std::string> tokens;
    for (const auto& [member, option] : {std::pair{"botToken", "--bot-token="}, std::pair{"token", "--token="},
                                         std::pair{"appToken", "--app-token="}}) {
        if (auto value = text_member(config, member)) tokens.push_back(option + *value);
    }
    // Masked from here on wherever the gateway's answer or a log line might carry them.
    if (config.is_object()) register_channel_credentials(config);
    return run_account_command(app, args, "Failed to add channel: {}", tokens);
}

Status remove_channel_account(const App& app, const std::string& channel, const std::string& account_id) {
    TRY(validate_channel_account(channel, account_id));
    return run_account_command(app,
                               {"channels", "remove", fmt::format("--channel={}", channel),
                                fmt::format("--account={}", account_id), "--delete"},
                               "Failed to remove channel: {}");
}

Status channel_logout(const App& app, const std::string& channel, const std::optional<std::string>& account_id) {
    TRY(validate_channel_account(channel, account_id));
    std::vector<std::string> args{"channels", "logout", fmt::format("--channel={}", channel)};
    if (account_id) args.push_back(fmt::format("--account={}", *account_id));
    TRY(run_account_command(app, args, "Failed to logout: {}"));

    (void)update_gateway_config(
        [&](json& config) -> Result<Change> { return deny_plugin(config, channel) ? Change::Write : Change::Keep; },
        Backup::Copy);
    auto config_path = gateway_config_path();
    if (!config_path) return {};
    if (auto removed = remove_panel_channel(config_path->parent_path(), channel); removed && *removed) {
        std::fprintf(stderr, "[Channels] Removed %s from panel-channels.json after logout\n", channel.c_str());
    }
    return {};
}

}  // namespace kestrun::config
