/*
 * Writes the service's delivery channel and its model provider into the gateway configuration.
 * Each step gathers its inputs, then hands a change to run_token_step, which runs it inside one
 * update and records whether it changed anything and how the write went. That outcome decides
 * between silence, a failure report and a success line.
 */
#include "config/ensure_token_steps.h"

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/employee_agents.h"
#include "config/provider_defaults.h"
#include "config/step_report.h"
#include "config/time_zone.h"
#include "install/paths.h"
#include "platform/text.h"
#include "shell/settings.h"

namespace kestrun::config {

namespace {

// The installed skills folder when an entry of that name exists.
std::optional<std::string> installed_skills_dir() {
    const auto dir = install::bundled_skills_dir();
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as an
    // entry.
    if (!fs::exists(fs::symlink_status(dir, ec))) return std::nullopt;
    return platform::utf8_lossy(dir.string());
}

// Runs one step's change; answers whether the change ran (the file was readable) and,
// if it asked for a write, the write's outcome.
struct StepOutcome {
    // Stays false when the change never ran, in which case the error is in written.
    bool changed = false;
    Status written;
};

StepOutcome run_token_step(const std::function<bool(json&)>& change) {
    StepOutcome outcome;
    outcome.written = update_gateway_config(
        [&](json& document) -> Result<Change> {
            outcome.changed = change(document);
            return outcome.changed ? Change::Write : Change::Keep;
        },
        Backup::None);
    return outcome;
}

}  // namespace

void ensure_kestrun_channel(const std::string& kestrun_token) {
    const auto base_url = settings::get("SERVICE_BASE_URL");
    size_t targets = 0;
    const auto outcome = run_token_step([&](json& document) {
        if (!place_kestrun_channel(document, kestrun_token, base_url)) return false;
        // Counted after the placement and inside the callback, where the document is at hand; the
        // report below needs the number.
        targets = kestrun_target_count(document);
        return true;
    });
    if (!outcome.changed) return;
    if (!outcome.written) return report_write_failure(outcome.written.error());
    report_line(fmt::format("[Gateway] Kestrun channel enabled (targets={})", targets));
}

void apply_kestrun_provider_config(const std::string& kestrun_token) {
    ProviderDefaults defaults;
    defaults.token = kestrun_token;
    defaults.base_url = settings::get("SERVICE_BASE_URL");
    defaults.user_timezone = user_timezone(detect_host_zone());
    defaults.skills_dir = installed_skills_dir();
    defaults.allowed_origins = control_ui_origins();
    defaults.xbird_package = pinned_xbird_package();

    const auto employees = employee_agents();
    // A failed hold does not stop the step. The default source always refuses it, and its list is
    // the main agent alone.
    const auto held = employees.hold();  // released at the end of the step
    auto list = employees.list();
    if (list) {
        // A list without a value leaves agents_list as it was, whereas an error from the source
        // falls back to the main agent.
        if (*list) defaults.agents_list = std::move(**list);
    } else {
        defaults.agents_list = json::array({main_agent_entry()});
    }

    const auto outcome = run_token_step([&](json& document) { return place_provider_defaults(document, defaults); });
    // An update that failed before the change ran also ends here, without a report.
    if (!outcome.changed) return;
    if (!outcome.written) return report_write_failure(outcome.written.error());
    report_line(
        fmt::format("[Gateway] Kestrun provider configured: model=kestrun/auto, baseUrl={}", kestrun_proxy_url(defaults.base_url)));
}

}  // namespace kestrun::config
