#include "gateway/port_holder.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text_format.h"
#include "gateway/gateway_process.h"
#include "gateway/probes.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "platform/http_client.h"
#include "platform/path_text.h"
#include "platform/port_owners.h"

namespace kestrun::gateway {

namespace {

// A gateway's model list is small; a server that sends more is cut off, not read whole.
constexpr uint64_t kModelListCap = 256 * 1024;

ForeignListener describe_listener(const std::vector<platform::ProcessId>& owners) {
    ForeignListener listener;
    if (owners.empty()) return listener;
    listener.pid = owners.front();
    // The executable's file name only (another program's arguments may carry its secrets),
    // as UTF-8 whatever bytes it holds.
    if (auto exe = platform::process_executable(owners.front()); exe && !exe->filename().empty()) {
        listener.name = platform::path_utf8(exe->filename());
    }
    return listener;
}

// Whether the server on the port answers the model list as a gateway does.
bool answers_as_gateway(uint16_t port) {
    platform::HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/v1/models", port);
    request.schemes = platform::HttpSchemes::Http;
    request.proxy = platform::HttpProxy::Never;
    request.limits.total = gateway_timings().port_identity;
    request.limits.max_body_bytes = kModelListCap;
    auto reply = platform::http_request(request);
    long status = 0;
    if (reply) status = reply->head.status;
    else if (reply.error().kind == platform::HttpFailure::TooLarge) status = reply.error().status;
    return is_http_success(status) || status == 401;
}

}  // namespace

GatewayPortLook look_at_gateway_port(std::optional<platform::ProcessId> own) {
    GatewayPortLook look;
    look.answers = gateway_port_answers();
    if (!look.answers) return look;
    const auto owners = platform::listening_owners(kGatewayPort).value_or(std::vector<platform::ProcessId>{});
    auto held_by = [&owners](platform::ProcessId pid) { return std::ranges::find(owners, pid) != owners.end(); };
    if (own && held_by(*own)) return look;
    if (auto tracked = live_tracked_gateway(); tracked && held_by(tracked->run.pid)) return look;
    if (answers_as_gateway(kGatewayPort)) return look;
    look.foreign = describe_listener(owners);
    return look;
}

ordered_json foreign_listener_json(const ForeignListener& listener) {
    ordered_json taken = ordered_json::object();
    taken["pid"] = listener.pid ? ordered_json(*listener.pid) : ordered_json(nullptr);
    taken["name"] = listener.name ? ordered_json(*listener.name) : ordered_json(nullptr);
    return taken;
}

bool native_gateway_runs() { return live_tracked_gateway().has_value() || look_at_gateway_port().serves_gateway(); }

}  // namespace kestrun::gateway
