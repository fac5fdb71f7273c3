/*
 * Runs the gateway's command line between two masking steps: the configured credentials are
 * registered before the process starts, and what it printed is masked before the caller sees it.
 */
#include "config/channels/gateway_cli.h"

#include <mutex>

#include "config/channels/channel_secrets.h"
#include "install/cli_command.h"
#include "shell/secrets.h"

namespace kestrun::config {

namespace {
// Guards current_limits, for reading as well as replacing.
std::mutex limits_mutex;
GatewayCliLimits current_limits;
}  // namespace

GatewayCliLimits gateway_cli_limits() {
    std::lock_guard lock(limits_mutex);
    return current_limits;
}

void set_gateway_cli_limits(const GatewayCliLimits& limits) {
    std::lock_guard lock(limits_mutex);
    current_limits = limits;
}

std::expected<Captured, RunError> run_gateway_cli(const App& app, const std::vector<std::string>& args,
                                                  double limit_seconds, std::string_view label,
                                                  const std::vector<std::string>& secret_args) {
    // Whatever the gateway knows of the channels it may print back.
    register_configured_channel_credentials();
    // secret_args are not registered here; masking covers them only if the caller did so first.
    auto command = install::gateway_cli_command(args, secret_args);
    command.out = platform::Stream::Pipe;
    command.err = platform::Stream::Pipe;
    auto run = run_with_timeout(command, limit_seconds, app, label);
    // Masked whatever the exit status, since a non-zero exit still arrives as a captured run.
    if (run) {
        run->out = mask_secrets(run->out);
        run->err = mask_secrets(run->err);
    }
    return run;
}

}  // namespace kestrun::config
