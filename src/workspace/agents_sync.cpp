// sync_config_agents: the agent list written into the gateway configuration file.
#include <fmt/format.h>

#include "config/config_store.h"
#include "config/state_dir.h"
#include "config/step_report.h"
#include "platform/files.h"
#include "workspace/agents_list.h"

namespace kestrun::workspace {

namespace {

void warn_unchanged(std::string_view why) {
    config::report_line(fmt::format("[Employees] Agent list not written to the config: {}", why));
}

// `agents.list` set in `document`; false (nothing to write) when the document or its
// `agents` has another kind.
bool place_agents_list(json& document, json list) {
    if (document.is_null()) document = json::object();
    if (!document.is_object()) {
        warn_unchanged("its top level is not an object");
        return false;
    }
    json& agents = document["agents"];
    if (agents.is_null()) agents = json::object();
    if (!agents.is_object()) {
        warn_unchanged("its agents member is not an object");
        return false;
    }
    agents["list"] = std::move(list);
    return true;
}

}  // namespace

Status sync_config_agents() {
    const auto path = TRY(config::gateway_config_path());
    if (!platform::path_exists(path)) return {};

    config::StoreOptions<json> options;
    options.texts.serialise = "Failed to serialize config: {}";
    options.texts.write = "Failed to write config: {}";
    options.texts.create_dir = "Failed to write config: {}";
    const auto target = config::detail::write_target(path);
    const auto guard = TRY(config::detail::lock_file(target, options.texts));

    auto loaded = config::detail::load_value<json>(target);
    if (loaded.unusable != config::detail::Unusable::No) {
        // The parser's text may quote the file, tokens included: only the file is named.
        warn_unchanged(fmt::format("{} cannot be read as plain JSON", path.filename().string()));
        return {};
    }
    if (!loaded.value) return {};  // removed meanwhile: nothing is created here

    auto list = TRY(build_agents_list());
    if (list.employees_error) return {};  // keeps the configuration's list
    if (!place_agents_list(*loaded.value, std::move(list.entries))) return {};
    return config::detail::write_locked(target, *loaded.value, options);
}

}  // namespace kestrun::workspace
