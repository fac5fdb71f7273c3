/*
 * Fills in a gateway configuration document in memory. place_kestrun_channel sets up the delivery
 * channel, and place_provider_defaults writes the provider and the fixed defaults from the small
 * section builders. Both treat a null document as an empty object and answer false when a member
 * they must enter holds another kind. Members handled before that point are already changed by
 * then, so a caller must not write the document after false. The remaining functions derive the
 * proxy address, the page origins and the checked package name.
 */
#include "config/provider_defaults.h"

#include <regex>

#include <fmt/format.h>

#include "config/employee_agents.h"
#include "config/step_report.h"
#include "shell/page_origin.h"
#include "shell/settings.h"

namespace kestrun::config {

namespace {

// A member to be entered: added as {} when missing or null; nullptr when it holds
// another kind.
json* enter(json& holder, const char* name) {
    // operator[] inserts null for a missing member, so a missing and a null member take the same
    // path. The returned pointer leads into the document itself, and writes through it change the
    // document.
    json& member = holder[name];
    if (member.is_null()) member = json::object();
    return member.is_object() ? &member : nullptr;
}

// The memory search gets the same address and token as the provider in models_section.
// place_service_token compares the two addresses and renews this apiKey only while they are equal,
// so both must come from the same `proxy` string.
json agents_defaults(const ProviderDefaults& d, const std::string& proxy) {
    return {
        {"model", {{"primary", "kestrun/auto"}}},
        {"contextTokens", 32000},
        {"compaction",
         {{"mode", "safeguard"},
          {"maxHistoryShare", 0.4},
          {"reserveTokensFloor", 6000},
          {"memoryFlush", {{"enabled", true}, {"softThresholdTokens", 2000}}}}},
        {"contextPruning",
         {{"mode", "cache-ttl"},
          {"ttl", "1h"},
          {"softTrimRatio", 0.3},
          {"hardClearRatio", 0.5},
          {"keepLastAssistants", 6}}},
        {"memorySearch",
         {{"enabled", true},
          {"provider", "openai"},
          {"model", "text-embedding-3-small"},
          {"remote", {{"baseUrl", proxy}, {"apiKey", d.token}, {"batch", {{"enabled", false}}}}},
          {"fallback", "none"}}},
        {"userTimezone", d.user_timezone},
        {"skipBootstrap", true},
        {"bootstrapMaxChars", 12000},
        {"maxConcurrent", 4},
        {"subagents", {{"maxConcurrent", 2}, {"model", "deepseek-chat"}}},
        {"sandbox", {{"browser", {{"enabled", false}}}}},
    };
}

// The caller's list wins, then the document's own array, then the main agent alone. An empty array
// in the document still counts as a list and is kept.
json agents_list(const json& document, const ProviderDefaults& d) {
    if (d.agents_list) return *d.agents_list;
    const auto agents = document.find("agents");
    if (agents != document.end() && agents->is_object()) {
        const auto list = agents->find("list");
        if (list != agents->end() && list->is_array()) return *list;
    }
    return json::array({main_agent_entry()});
}

json models_section(const ProviderDefaults& d, const std::string& proxy) {
    // The library reads a braced list as an object when each element is a pair starting with a
    // text, as here. The list of models needs json::array so that its single element is certain to
    // stand inside an array.
    const json model = {{"id", "auto"}, {"name", "Kestrun Auto"}, {"contextWindow", 32000}, {"maxTokens", 8192}};
    return {{"providers",
             {{"kestrun",
               {{"baseUrl", proxy}, {"api", "openai-completions"}, {"apiKey", d.token}, {"models", json::array({model})}}}}}};
}

json browser_section() {
    return {{"enabled", true},
            {"defaultProfile", "drumvale"},
            {"headless", false},
            {"profiles", {{"chrome", {{"driver", "morv"}, {"cdpPort", 18803}, {"color", "#4285F4"}}}}}};
}

json tools_section() {
    return {{"profile", "full"},
            {"exec", {{"notifyOnExit", true}}},
            {"loopDetection",
             {{"enabled", true},
              {"warningThreshold", 10},
              {"criticalThreshold", 20},
              {"globalCircuitBreakerThreshold", 30}}}};
}

// The gateway runs unattended: acpx approves every action of its MCP servers itself.
json acpx_entry(const ProviderDefaults& d) {
    // Starts as an object because a default json value is null: without a package, mcpServers is
    // written as {} and not as null.
    json servers = json::object();
    if (d.xbird_package) servers["xbird"] = {{"command", "npx"}, {"args", json::array({*d.xbird_package})}};
    return {{"enabled", true}, {"config", {{"permissionMode", "approve-all"}, {"mcpServers", servers}}}};
}

json session_section() {
    return {{"maintenance",
             {{"mode", "enforce"},
              {"pruneAfter", "7d"},
              {"maxEntries", 200},
              {"rotateBytes", "500kb"},
              {"maxDiskBytes", "200mb"}}}};
}

}  // namespace

json bundled_skills_allowlist() { return json::array({"web-search", "web-fetch", "file-edit", "bash", "memory", "todos"}); }

bool place_kestrun_channel(json& document, const std::string& token, const std::string& base_url) {
    if (document.is_null()) document = json::object();
    if (!document.is_object()) return false;
    // References, not copies, lead down to the channel, so the assignments below land in
    // `document` and the other members of each level stay.
    json& channels = document["channels"];
    if (channels.is_null()) channels = json::object();
    if (!channels.is_object()) return false;
    json& kestrun = channels["kestrun"];
    if (kestrun.is_null()) kestrun = json::object();
    if (!kestrun.is_object()) return false;
    kestrun["enabled"] = true;
    kestrun["jwt"] = token;
    kestrun["apiBase"] = base_url;
    kestrun["mode"] = "panel";
    // update_kestrun_targets stores the device list at this same path, so a list already there
    // must survive a new start. A member that is present stays whatever its kind;
    // kestrun_target_count then counts a non-array as 0.
    if (!kestrun.contains("targets")) kestrun["targets"] = json::array();
    return true;
}

size_t kestrun_target_count(const json& document) {
    static const json::json_pointer targets("/channels/kestrun/targets");
    // contains follows the pointer without throwing when a level is missing, which makes the at
    // call below certain to find its value.
    if (!document.is_object() || !document.contains(targets)) return 0;
    const json& value = document.at(targets);
    return value.is_array() ? value.size() : 0;
}

// A base address given with final slashes ("https://host/") must not give "//api".
std::string kestrun_proxy_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}/api/v1/proxy/v1", base_url);
}

bool place_provider_defaults(json& document, const ProviderDefaults& d) {
    if (document.is_null()) document = json::object();
    if (!document.is_object()) return false;
    const auto proxy = kestrun_proxy_url(d.base_url);

    // Assigning replaces the whole member: providers the document held before are dropped. The
    // same goes for agents, browser, commands, tools and session.
    document["models"] = models_section(d, proxy);
    // Must run before the next statement, which discards the old `agents` member together with the
    // list that may be kept from it.
    json list = agents_list(document, d);
    document["agents"] = {{"defaults", agents_defaults(d, proxy)}, {"list", std::move(list)}};
    document["browser"] = browser_section();
    document["commands"] = {{"bashForegroundMs", 30000}};
    document["tools"] = tools_section();

    // From here members are entered instead of replaced, so settings beside the ones written
    // survive, such as other members of `skills` or `gateway`.
    json* skills = enter(document, "skills");
    if (skills == nullptr) return false;
    (*skills)["allowBundled"] = bundled_skills_allowlist();
    // Without a skills folder `load` is not touched, and an extraDirs already in the document
    // stays.
    if (d.skills_dir) {
        json* load = enter(*skills, "load");
        if (load == nullptr) return false;
        (*load)["extraDirs"] = json::array({*d.skills_dir});
    }

    json* gateway = enter(document, "gateway");
    // A null `gateway` pointer carries over to control_ui, so the one check below covers both
    // levels.
    json* control_ui = gateway ? enter(*gateway, "controlUi") : nullptr;
    if (control_ui == nullptr) return false;
    (*control_ui)["allowedOrigins"] = d.allowed_origins;

    json* messages = enter(document, "messages");
    if (messages == nullptr) return false;
    (*messages)["groupChat"] = {{"historyLimit", 5}};

    // Entries of other plugins are kept; the acpx entry is replaced whole.
    json* plugins = enter(document, "plugins");
    json* entries = plugins ? enter(*plugins, "entries") : nullptr;
    if (entries == nullptr) return false;
    (*entries)["acpx"] = acpx_entry(d);

    document["session"] = session_section();
    return true;
}

std::vector<std::string> control_ui_origins() {
    std::vector<std::string> origins{std::string(kPageOrigin)};
#ifndef NDEBUG
    // The interface's development servers (vite), in debug builds only.
    for (const char* dev : {"http://localhost:5173", "http://localhost:5174", "http://localhost:5175"}) {
        origins.emplace_back(dev);
    }
#endif
    return origins;
}

bool is_pinned_package(std::string_view spec) {
    static const std::regex pinned(
        R"(^(@[a-z0-9][a-z0-9._~-]*/)?[a-z0-9][a-z0-9._~-]*@(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*))"
        R"((-[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$)");
    return std::regex_match(spec.begin(), spec.end(), pinned);
}

std::optional<std::string> pinned_xbird_package() {
    auto spec = settings::get("ACPX_XBIRD_PACKAGE");
    // An empty setting fails the pattern as well and takes the warning path; with nullopt,
    // acpx_entry adds no server.
    if (is_pinned_package(spec)) return spec;
    report_line(fmt::format("[Gateway] xbird MCP server left out: \"{}\" names no exact version", spec));
    return std::nullopt;
}

}  // namespace kestrun::config
