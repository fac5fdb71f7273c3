#pragma once
// The first-run setup in one call (run mode, Node.js, the gateway, the AI provider and
// its key, the background service), reported on "setup-progress"; and the flag in the
// gateway configuration that records a finished setup.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "gateway/run_mode.h"
#include "shell/events.h"

namespace kestrun::setup {

struct SetupOptions {
    bool install_node = false;
    bool install_drumvale = false;
    bool install_daemon = false;
    std::optional<std::string> ai_provider;
    std::optional<std::string> api_key;
    std::vector<std::string> channels;  // accepted, used by no stage
    std::optional<gateway::RunMode> run_mode;
};

// An object with the snake_case keys (install_node, install_drumvale, install_daemon and
// channels required; ai_provider, api_key and run_mode may be missing or null), or an
// array of the seven values in that order. The error is the reader's text
// ("missing field `channels`", "invalid length 6, expected struct SetupOptions with 7 elements").
Result<SetupOptions> parse_setup_options(const json& value);

// The configuration member that receives the key of `provider` (compared without regard
// to case): OPENAI_API_KEY, GOOGLE_API_KEY, or ANTHROPIC_API_KEY for "anthropic" and for
// no provider; none for any other provider.
std::optional<std::string> api_key_variable(const std::optional<std::string>& provider);

// What the stages call; the defaults are the real operations.
struct SetupStages {
    std::function<Status(gateway::RunMode)> write_run_mode;
    std::function<Status(const App&)> install_nodejs;
    std::function<Status(const App&)> install_drumvale;
    std::function<Status()> install_daemon;

    static SetupStages standard();
};

// Runs the requested stages in order; the first failure ends the call with its text (no
// event reports it; earlier stages stay done). A key for an unsupported provider is
// refused before anything runs: "Unsupported AI provider: {}".
Status run_initial_setup(const App& app, const SetupOptions& options, const SetupStages& stages = SetupStages::standard());

// wizard.completed when it is a JSON boolean; false otherwise and on any read failure.
bool is_wizard_completed();

// Sets wizard = {completed: true, completedAt: now (RFC 3339 UTC, "+00:00")}.
Status mark_wizard_completed();

}  // namespace kestrun::setup
