#pragma once
// The gateway's command line as the channel and skill commands run it: an argument vector
// through gateway_cli_command, never a shell, under a time limit that kills the whole
// process group. The limits live here, replaceable by tests.
#include <string>
#include <string_view>
#include <vector>

#include "shell/runners.h"

namespace kestrun::config {

struct GatewayCliLimits {
    double listing_seconds = 30;        // channels status, skills list, skills info
    double account_seconds = 60;        // channels add, remove, logout
    double install_deps_seconds = 600;  // skills install-deps
};

// The limits in force; the defaults unless a test replaced them.
GatewayCliLimits gateway_cli_limits();
void set_gateway_cli_limits(const GatewayCliLimits& limits);

// Runs the gateway's command line with `args`, then `secret_args`, capturing both streams.
// On time-out the log line names `label` and the process id only. The channel credentials
// of the configuration are registered with the log masker first, and both captured
// streams come back masked (every registered secret as "********"), so no caller can pass
// one on.
//
// The tokens of `channels add` go in `secret_args`: the gateway's command line takes them
// only as options of its `process.argv` (`--bot-token=` …), with no way to read them from
// its standard input or environment, but the process's argument vector is readable by
// every local user. gateway_cli_command hands them over in the environment instead and
// appends them inside the process (install/cli_command.h); neither they nor that
// variable are ever logged. Callers register them with the masker before the run.
std::expected<Captured, RunError> run_gateway_cli(const App& app, const std::vector<std::string>& args,
                                                  double limit_seconds, std::string_view label,
                                                  const std::vector<std::string>& secret_args = {});

}  // namespace kestrun::config
