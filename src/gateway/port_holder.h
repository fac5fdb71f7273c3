#pragma once
// Who answers on the gateway's port: a gateway, or another program that took it. A port
// that merely accepts connections proves nothing; a gateway is the panel's own recorded
// process, or a server that answers the gateway's model list as a gateway does.
#include <cstdint>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "platform/process_id.h"

namespace kestrun::gateway {

// A program that is no gateway and listens on the gateway port: its id and the name of
// its executable, where the port-owner table finds them (a program of another user is
// not in it, and then both stay unknown).
struct ForeignListener {
    std::optional<platform::ProcessId> pid;
    std::optional<std::string> name;
};

struct GatewayPortLook {
    bool answers = false;                    // the TCP probe was accepted
    std::optional<ForeignListener> foreign;  // it answers, but no gateway is behind it
    bool serves_gateway() const { return answers && !foreign; }
};

// The TCP probe of port 18789 and, when it answers and no process of ours holds the port
// (the gateway the panel recorded, or `own`: the sandbox machine forwarding it), one
// GET /v1/models under the `port_identity` limit, without any credentials (whoever
// answers is not known yet): a 2xx, or 401 from a gateway that wants another token, is a
// gateway; any other status, another protocol or silence is not.
GatewayPortLook look_at_gateway_port(std::optional<platform::ProcessId> own = std::nullopt);

// Whether a gateway runs natively: the one this panel launched lives, or a gateway answers on
// the gateway port.
bool native_gateway_runs();

// {"pid", "name"} of the status's "port_taken", each null when unknown.
ordered_json foreign_listener_json(const ForeignListener& listener);

}  // namespace kestrun::gateway
