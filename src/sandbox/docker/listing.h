#pragma once
// The gateway's containers as Docker lists them: identity, state, published ports,
// resource use, the stored gateway token and the browser viewer's address.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace kestrun::sandbox {

// One published port, serialised as {host, container}.
struct PortMapping {
    uint16_t host = 0;
    uint16_t container = 0;
    bool operator==(const PortMapping&) const = default;
};

// One listed container, serialised with its 13 members in this order.
struct ContainerInfo {
    std::string id;
    std::string name;
    std::string status;  // "running", "stopped", "creating" or "unknown"
    std::string created_at;
    std::vector<PortMapping> ports;
    std::optional<double> cpu_usage;
    std::optional<uint64_t> memory_usage;
    std::optional<uint64_t> memory_limit;
    std::optional<std::string> uptime;
    std::string image;
    std::optional<std::string> auth_token;  // never logged
    std::optional<std::string> browser_url;
    // browser_container_id is always null.

    ordered_json to_json() const;
};

inline constexpr std::string_view kBrowserViewerUrl = "http://localhost:6080/vnc.html";
inline constexpr uint16_t kFirstGatewayPort = 18789;

// The status word and the uptime (running only) of Docker's status text.
struct ParsedStatus {
    std::string status;
    std::optional<std::string> uptime;
};
ParsedStatus parse_status(std::string_view text);

// The mappings of Docker's port text ("0.0.0.0:18789->18789/tcp, [::]:18789->18789/tcp").
// A mapping with port 0 on either side is left out: it names no reachable port.
std::vector<PortMapping> parse_ports(std::string_view text);

// A memory figure of `docker stats` ("20.5MiB", "7.6GiB", "1024") in bytes; none for
// anything else ("0B").
std::optional<uint64_t> parse_mem_size(std::string_view text);

// "0.50%" → 0.5; none when the number does not parse (a leading blank included).
std::optional<double> parse_cpu(std::string_view text);

// One line of the container query; none for a short line or a browser or sandbox
// container. Resource use, token and browser address are left empty.
std::optional<ContainerInfo> parse_listing_line(std::string_view line);

// The token stored for a container: the entry under its own name, else the
// "drumvale-gateway" entry when the name contains "drumvale-gateway".
std::optional<std::string> token_for_container(std::string_view name);

// Whether drumvale.json of the container configuration folder enables the browser sandbox.
bool browser_sandbox_enabled();

// Whether a listing asks Docker for each running container's CPU and memory (one
// `docker stats` each, about a seventh of a second apiece).
enum class ResourceUse { Include, Leave };

// The containers in Docker's order; an empty list when Docker is not running; the
// runner's error text when the container query fails.
Result<std::vector<ContainerInfo>> list_gateway_containers(ResourceUse use = ResourceUse::Include);

// How many gateway containers there are and how many of them run, as the listing would
// count them, from the container query alone: no probe, no resource query, no token read.
// The runner's error text when the query fails (Docker absent or not running included),
// or the time-out text past `limit` (the gateway status gives its own).
struct ContainerCount {
    uint32_t total = 0;
    uint32_t running = 0;
};
Result<ContainerCount> count_gateway_containers(std::chrono::milliseconds limit);

// The first port from 18789 up that no listed container publishes on the host.
uint16_t first_free_port(const std::vector<ContainerInfo>& containers);
Result<uint16_t> next_available_port();

}  // namespace kestrun::sandbox
