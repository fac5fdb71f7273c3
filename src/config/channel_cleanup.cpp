/*
 * Edits the gateway's JSON configuration so that channel plugins and accounts the user did not
 * enable are off, and settles a few other plugin settings. The file step reads the user's list
 * first, then hands the clean-up to the configuration updater as its edit callback. The clean-up
 * steps change the document in place and share one report: its flag decides whether the document
 * is written, and its lines are printed once the update has returned.
 */
#include "config/channel_cleanup.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/panel_channels.h"
#include "config/step_report.h"
#include "platform/files.h"

namespace kestrun::config {

namespace {

// Serves a single run: it holds references to the caller's document and list, which must outlive
// it, and run() moves the report out.
class Cleanup {
public:
    Cleanup(json& document, const std::vector<std::string>& user_enabled)
        : doc_(document), user_(user_enabled) {}

    // The order matters. Denying comes first because it can create `plugins`, which the memory and
    // entry steps look up but do not create. In a document without `plugins`, those two act only
    // if something was denied.
    CleanupReport run() {
        if (!doc_.is_object()) return std::move(report_);
        deny_builtin_plugins();
        disable_plugin_entries();
        clean_channels();
        select_memory_slot();
        tidy_plugin_entries();
        return std::move(report_);
    }

private:
    // Exact, case-sensitive comparison; the same list is matched against plugin names and channel
    // ids.
    bool user_enabled(std::string_view name) const { return std::ranges::find(user_, name) != user_.end(); }

    // For lines that describe no edit, such as the "Keeping" ones; a report can hold these and
    // still count as unchanged.
    void say(std::string line) { report_.lines.push_back(std::move(line)); }
    // Every reported edit goes through here, because the flag is what leads to a write.
    void changed(std::string line) {
        report_.changed = true;
        say(std::move(line));
    }

    // An object member, added as {} when missing; nullptr when it holds anything else.
    static json* enter(json& holder, const char* name, const json& fresh = json::object()) {
        // Adding a member does not set the changed flag. Each caller that gets a fresh one goes on
        // to put a reported value in it, and a new step using this must do the same.
        if (!holder.contains(name)) holder[name] = fresh;
        json& member = holder[name];
        // `fresh` also sets the expected type: with an empty array as default, an existing object
        // or null gives nullptr, and the caller skips its step instead of overwriting the value.
        return member.type() == fresh.type() ? &member : nullptr;
    }

    // The counterpart of enter() that adds nothing; the pointer leads into the document, so edits
    // through it take effect there.
    static json* member_object(json& holder, const char* name) {
        if (!holder.is_object()) return nullptr;
        auto at = holder.find(name);
        return at != holder.end() && at->is_object() ? &*at : nullptr;
    }

    // Switches off an object whose `enabled` is exactly true.
    static bool switch_off(json& value) {
        if (!value.is_object()) return false;
        auto at = value.find("enabled");
        // A missing flag, false, or a non-boolean such as the text "true" is left untouched. The
        // result is true only for a real edit, so a second run over the same document reports
        // nothing here.
        if (at == value.end() || !at->is_boolean() || !at->get<bool>()) return false;
        *at = false;
        return true;
    }

    void deny_builtin_plugins() {
        std::vector<std::string_view> to_deny;
        for (auto name : kBuiltinChannelPlugins) {
            if (!user_enabled(name)) to_deny.push_back(name);
        }
        // Leaving before enter() avoids adding an empty `plugins.deny` when the user enabled all
        // the built-in names.
        if (to_deny.empty()) return;
        json* plugins = enter(doc_, "plugins");
        json* deny = plugins ? enter(*plugins, "deny", json::array()) : nullptr;
        if (deny == nullptr) return;
        for (auto name : to_deny) {
            // Names already listed are not added twice, and existing entries stay, even for a
            // plugin the user has since enabled.
            const bool listed = std::ranges::any_of(*deny, [&](const json& v) { return v.is_string() && v == name; });
            if (listed) continue;
            deny->push_back(name);
            changed(fmt::format("[Gateway] Added to plugins.deny: {}", name));
        }
    }

    void disable_plugin_entries() {
        // The lookup comes first because doc_["plugins"] would insert a null member if there were
        // none.
        json* entries = member_object(doc_, "plugins") ? member_object(doc_["plugins"], "entries") : nullptr;
        if (entries == nullptr) return;
        for (auto name : kBuiltinChannelPlugins) {
            if (user_enabled(name)) {
                say(fmt::format("[Gateway] Keeping user-enabled plugin: {}", name));
                continue;
            }
            auto at = entries->find(name);
            if (at != entries->end() && switch_off(*at)) changed(fmt::format("[Gateway] Disabled plugin: {}", name));
        }
        // Not one of the built-in channel names, so the user's list is not consulted for it.
        auto prometheus = entries->find("prometheus");
        if (prometheus != entries->end() && switch_off(*prometheus)) changed("[Gateway] Disabled plugin: prometheus");
    }

    void clean_channels() {
        json* channels = member_object(doc_, "channels");
        if (channels == nullptr) return;
        for (auto& [id, channel] : channels->items()) {
            if (!channel.is_object()) continue;
            // These keys are removed before the user check below, so channels the user enabled
            // lose them too. Erasing inside a channel does not disturb the loop over the channels.
            for (const char* key : {"enabled", "userEnabled"}) {
                if (channel.erase(key) > 0) changed(fmt::format("[Gateway] Removed invalid channels.{}.{} key", id, key));
            }
            if (user_enabled(id)) {
                say(fmt::format("[Gateway] Keeping user-enabled channel accounts: {}", id));
                continue;
            }
            disable_accounts(id, channel);
        }
    }

    // Both layouts: an object keyed by account id, and an array of account objects
    // (named by their `id` text, else "account-<index>").
    void disable_accounts(const std::string& channel_id, json& channel) {
        auto accounts = channel.find("accounts");
        if (accounts == channel.end()) return;
        if (accounts->is_object()) {
            for (auto& [account_id, account] : accounts->items()) {
                if (switch_off(account)) changed(fmt::format("[Gateway] Disabled channel account: {}.{}", channel_id, account_id));
            }
        } else if (accounts->is_array()) {
            // The index supplies the fallback name: the third account of "line", if it has no text
            // `id`, is reported as "line.account-2".
            for (size_t index = 0; index < accounts->size(); ++index) {
                json& account = (*accounts)[index];
                if (!switch_off(account)) continue;
                const auto id = account.find("id");
                const std::string name = id != account.end() && id->is_string() ? id->get<std::string>()
                                                                                  : fmt::format("account-{}", index);
                changed(fmt::format("[Gateway] Disabled channel account: {}.{}", channel_id, name));
            }
        }
    }

    void select_memory_slot() {
        json* plugins = member_object(doc_, "plugins");
        json* slots = plugins ? enter(*plugins, "slots") : nullptr;
        if (slots == nullptr) return;
        auto memory = slots->find("memory");
        const std::string was = memory != slots->end() && memory->is_string() ? memory->get<std::string>() : "";
        // Another text already in the slot is kept as the selected plugin.
        if (was.empty() || was == "none") {
            (*slots)["memory"] = "memory-core";
            changed(fmt::format("[Gateway] Set plugins.slots.memory=memory-core (was: '{}')", was));
        }
        if (slots->erase("contextEngine") > 0) changed("[Gateway] Removed obsolete plugins.slots.contextEngine");
    }

    void tidy_plugin_entries() {
        json* plugins = member_object(doc_, "plugins");
        json* entries = plugins ? enter(*plugins, "entries") : nullptr;
        if (entries == nullptr) return;
        if (entries->erase("pinchtab") > 0) {
            changed("[Gateway] Removed stale pinchtab plugin (replaced by built-in browser tool)");
        }
        // Only presence counts, so an existing entry with `enabled` false stays off.
        if (!entries->contains("lossless-vale")) {
            (*entries)["lossless-vale"] = json{{"enabled", true}};
            changed("[Gateway] Enabled lossless-vale plugin entry");
        }
    }

    json& doc_;
    const std::vector<std::string>& user_;
    CleanupReport report_;
};

}  // namespace

CleanupReport clean_channel_plugins(json& document, const std::vector<std::string>& user_enabled) {
    return Cleanup(document, user_enabled).run();
}

void sanitize_channel_plugins() {
    auto path = gateway_config_path();
    if (!path || !platform::path_exists(*path)) return;
    const auto user_enabled = read_panel_channels(path->parent_path());
    // Stays empty if the callback never ran, which tells that case apart from a run that found
    // nothing to change.
    std::optional<CleanupReport> report;
    auto written = update_gateway_config(
        [&](json& document) -> Result<Change> {
            report = clean_channel_plugins(document, user_enabled);
            return report->changed ? Change::Write : Change::Keep;
        },
        Backup::None);
    if (!report) return;  // the file could not be read or parsed: left as it is
    // The lines describe edits to the document in memory and are printed even if the write failed;
    // the closing line tells which it was.
    for (const auto& line : report->lines) report_line(line);
    if (!report->changed) {
        report_line("[Gateway] No channel plugins to disable");
    } else if (written) {
        report_line("[Gateway] Config saved with channels/plugins cleaned up");
    } else {
        report_write_failure(written.error());
    }
}

}  // namespace kestrun::config
