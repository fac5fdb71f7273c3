/*
 * Turns a JSON value into setup options and runs the requested stages one after another, with a
 * progress event before and after each. parse_setup_options accepts an object or an array and
 * brings both into one array of pointers, which read_values decodes by position. run_initial_setup
 * reaches the installers through the functions in SetupStages, but writes the provider settings
 * itself through configure_provider. It does not touch the wizard flag: mark_wizard_completed sets
 * that and is_wizard_completed reads it.
 */
#include "setup/initial_setup.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "base/json_shape.h"
#include "config/config_file.h"
#include "gateway/cli_logs.h"
#include "install/install_text.h"
#include "install/progress.h"
#include "platform/text.h"
#include "setup/global_drumvale.h"
#include "setup/global_node.h"

namespace kestrun::setup {

namespace {

constexpr size_t kOptionCount = 7;
// The order is a contract shared by the array form of the options, the indexes in read_values and
// the test for required keys in parse_setup_options. A new option has to be fitted into all of
// them, and into the count in the length error's text.
constexpr const char* kOptionKeys[kOptionCount] = {"install_node", "install_drumvale", "install_daemon", "ai_provider",
                                                   "api_key",      "channels",         "run_mode"};

void setup_progress(const App& app, std::string step, uint32_t value, std::string message, bool completed) {
    install::emit_progress(app, install::kSetupProgressEvent,
                  install::StepProgress{std::move(step), value, std::move(message), completed, std::nullopt});
}

Result<std::optional<gateway::RunMode>> optional_run_mode(const json* value) {
    // A missing member and a JSON null both mean "not given"; any other value must parse, or its
    // error ends the decoding.
    if (value == nullptr || value->is_null()) return std::nullopt;
    return TRY(gateway::parse_run_mode(*value));
}

Result<std::optional<std::string>> optional_text(const json* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    return TRY(shape::read_string(*value));
}

// The seven values, each null when missing from an object (required ones are checked first).
Result<SetupOptions> read_values(const std::array<const json*, kOptionCount>& v) {
    // Entries 0, 1, 2 and 5 are dereferenced without a test, so the caller must have filled them.
    // The values are read in order, and the first bad one decides the error.
    SetupOptions options;
    options.install_node = TRY(shape::read_bool(*v[0]));
    options.install_drumvale = TRY(shape::read_bool(*v[1]));
    options.install_daemon = TRY(shape::read_bool(*v[2]));
    options.ai_provider = TRY(optional_text(v[3]));
    options.api_key = TRY(optional_text(v[4]));
    options.channels = TRY(shape::read_strings(*v[5]));
    options.run_mode = TRY(optional_run_mode(v[6]));
    return options;
}

// Stage 4: models.default and the provider's member of env, in one write of the file.
Status configure_provider(const SetupOptions& options) {
    const auto variable = api_key_variable(options.ai_provider);
    return config::update_gateway_config(
        [&](json& document) -> Result<config::Change> {
            // The is_object tests here and below guard the access by name, which throws on an
            // array or a string.
            if (!document.is_object()) return config::Change::Write;
            if (options.ai_provider) {
                if (!document.contains("models")) document["models"] = json::object();
                auto& models = document["models"];
                // Replaces the whole "default" member, including other keys inside it; the other
                // members of models stay.
                if (models.is_object()) models["default"] = json{{"provider", *options.ai_provider}};
            }
            // With a key but no provider, the models part above is skipped and the key goes to
            // ANTHROPIC_API_KEY. A provider without a known variable gets this far only without a
            // key, as run_initial_setup refuses the pair.
            if (options.api_key && variable) {
                if (!document.contains("env")) document["env"] = json::object();
                auto& env = document["env"];
                if (env.is_object()) env[*variable] = *options.api_key;
            }
            return config::Change::Write;
        },
        config::Backup::Copy);
}

}  // namespace

Result<SetupOptions> parse_setup_options(const json& value) {
    // The pointers refer into `value`, so nothing is copied before read_values decodes it.
    std::array<const json*, kOptionCount> values{};
    if (value.is_array()) {
        if (value.size() != kOptionCount) {
            return fail(shape::invalid_length(value.size(), "struct SetupOptions with 7 elements"));
        }
        for (size_t i = 0; i < kOptionCount; ++i) values[i] = &value[i];
        return read_values(values);
    }
    TRY(shape::expect_struct(value, "SetupOptions"));
    for (size_t i = 0; i < kOptionCount; ++i) {
        // The three install flags and channels. When one of them is missing, the TRY below ends
        // the call; a missing optional one leaves a null pointer for read_values to turn into "not
        // given".
        const bool required = i < 3 || i == 5;
        values[i] = required ? TRY(shape::required_member(value, kOptionKeys[i])) : shape::find_member(value, kOptionKeys[i]);
    }
    return read_values(values);
}

std::optional<std::string> api_key_variable(const std::optional<std::string>& provider) {
    if (!provider) return "ANTHROPIC_API_KEY";
    const auto lower = platform::to_lower(*provider);
    if (lower == "openai") return "OPENAI_API_KEY";
    if (lower == "google") return "GOOGLE_API_KEY";
    if (lower == "anthropic") return "ANTHROPIC_API_KEY";
    return std::nullopt;
}

SetupStages SetupStages::standard() {
    SetupStages stages;
    stages.write_run_mode = [](gateway::RunMode mode) { return gateway::write_run_mode(mode); };
    // Wrapped in a lambda so that the default download limits are taken from the settings when the
    // stage runs, not when this table is built.
    stages.install_nodejs = [](const App& app) { return setup::install_nodejs(app); };
    stages.install_drumvale = [](const App& app) { return setup::install_drumvale(app); };
    stages.install_daemon = []() -> Status {
        // Only a failure is passed on; whatever the installation answers on success is dropped.
        TRY(gateway::install_daemon());
        return {};
    };
    return stages;
}

Status run_initial_setup(const App& app, const SetupOptions& options, const SetupStages& stages) {
    // A key never goes into another vendor's variable.
    if (options.api_key && !api_key_variable(options.ai_provider)) {
        // api_key_variable has no answer only when a provider was named, so ai_provider holds a
        // value here.
        return fail(fmt::format("Unsupported AI provider: {}", *options.ai_provider));
    }
    // The percentages are fixed for each stage and not scaled to the chosen ones: a run with only
    // the background service reports 85, 95 and 100.
    if (options.run_mode) {
        setup_progress(app, "mode", 5, "Setting run mode...", false);
        TRY(stages.write_run_mode(*options.run_mode));
        setup_progress(app, "mode", 10, "Run mode configured", true);
    }
    if (options.install_node) {
        setup_progress(app, "node", 10, "Installing Node.js...", false);
        TRY(stages.install_nodejs(app));
        setup_progress(app, "node", 30, "Node.js installed", true);
    }
    if (options.install_drumvale) {
        setup_progress(app, "drumvale", 40, "Installing drumvale...", false);
        TRY(stages.install_drumvale(app));
        setup_progress(app, "drumvale", 60, "Drumvale installed", true);
    }
    // Either value alone is enough to run this stage, since configure_provider handles each
    // separately.
    if (options.ai_provider || options.api_key) {
        setup_progress(app, "config", 70, "Configuring AI provider...", false);
        TRY(configure_provider(options));
        setup_progress(app, "config", 80, "AI provider configured", true);
    }
    if (options.install_daemon) {
        setup_progress(app, "daemon", 85, "Installing background service...", false);
        TRY(stages.install_daemon());
        setup_progress(app, "daemon", 95, "Background service installed", true);
    }
    setup_progress(app, "complete", 100, "Setup complete!", true);
    return {};
}

bool is_wizard_completed() {
    auto document = config::read_gateway_config();
    if (!document || !document->is_object()) return false;
    auto wizard = document->find("wizard");
    if (wizard == document->end() || !wizard->is_object()) return false;
    auto completed = wizard->find("completed");
    // The type is tested before the read because get<bool> throws on other types; a string "true"
    // therefore counts as not completed.
    return completed != wizard->end() && completed->is_boolean() && completed->get<bool>();
}

Status mark_wizard_completed() {
    const auto now = install::rfc3339_utc(std::chrono::system_clock::now());
    return config::update_gateway_config(
        [&](json& document) -> Result<config::Change> {
            // Replaces the whole wizard member, so anything else stored in it is lost, while the
            // rest of the document stays.
            if (document.is_object()) document["wizard"] = json{{"completed", true}, {"completedAt", now}};
            return config::Change::Write;
        },
        config::Backup::Copy);
}

}  // namespace kestrun::setup
