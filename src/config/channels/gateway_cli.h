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

// Runs the gateway's command line with `args`, capturing both streams. The arguments may
// hold secrets (channel tokens): they are never logged. On time-out the log line names
// `label` and the process id only. The channel credentials of the configuration are
// registered with the log masker first, and both captured streams come back masked
// (every registered secret as "********"), so no caller can pass one on.
//
// The tokens of `channels add` travel on the argument vector: the gateway's command line
// takes them only as options there (`--bot-token=` …), with no way to read them from its
// standard input or environment. Callers register them before the run.
std::expected<Captured, RunError> run_gateway_cli(const App& app, const std::vector<std::string>& args,
                                                  double limit_seconds, std::string_view label);

}  // namespace kestrun::config
