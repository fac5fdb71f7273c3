#include "config/channels/gateway_cli.h"

#include <mutex>

#include "install/cli_command.h"

namespace kestrun::config {

namespace {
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
                                                  double limit_seconds, std::string_view label) {
    auto command = install::gateway_cli_command(args);
    command.out = platform::Stream::Pipe;
    command.err = platform::Stream::Pipe;
    return run_with_timeout(command, limit_seconds, app, label);
}

}  // namespace kestrun::config
