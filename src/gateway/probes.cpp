/*
 * Checks the gateway over loopback in two ways: a bare connection to the fixed port, which the
 * alive and status functions share, and an HTTP request to a port the caller names. The first
 * shows only that something listens; the second needs a success status.
 */
#include "gateway/probes.h"

#include <fmt/format.h>

#include "base/text_format.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "platform/http_client.h"
#include "platform/port_owners.h"

namespace kestrun::gateway {

bool gateway_port_answers() { return platform::loopback_port_answers(kGatewayPort, gateway_timings().status_probe); }

bool is_gateway_port_alive() { return gateway_port_answers(); }

std::string check_drumvale_status() {
    if (gateway_port_answers()) return "Gateway: running\nPort: 18789";
    return "Gateway: not running";
}

Result<bool> check_gateway_ready(uint16_t port) {
    platform::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
    request.schemes = platform::HttpSchemes::Http;
    request.proxy = platform::HttpProxy::Never;  // loopback never goes through a proxy
    request.limits.total = gateway_timings().ready_request;
    auto reply = platform::http_request(request);
    // Only a Setup failure becomes an error. Other failed requests fall through to false, and so
    // does a 401, which look_at_gateway_port does accept as a gateway.
    if (!reply && reply.error().kind == platform::HttpFailure::Setup)
        return fail(fmt::format("Failed to create client: {}", reply.error().text));
    return reply && is_http_success(reply->head.status);
}

}  // namespace kestrun::gateway
