/*
 * Turns the text output of Docker's queries into container records and answers questions built on
 * them. query_containers runs `docker ps` and passes each line to parse_listing_line, which leaves
 * out helper containers and splits the rest into fields. list_gateway_containers then adds
 * resource use, viewer address and token, while count_gateway_containers stops at the parsed
 * status. The parsers hold no state and answer an empty optional or skip an entry on text they
 * cannot read, so one odd field does not fail a listing.
 */
#include "sandbox/docker/listing.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "config/config_store.h"
#include "config/container_dir.h"
#include "platform/text.h"
#include "sandbox/docker/docker_call.h"
#include "sandbox/docker/status.h"
#include "shell/runners.h"

namespace kestrun::sandbox {

namespace {

// Docker's query: every argument exactly as Docker needs it, without quote characters.
constexpr std::string_view kListFormat = "{{.ID}}|{{.Names}}|{{.Status}}|{{.CreatedAt}}|{{.Ports}}|{{.Image}}";
// The order is what add_resource_use relies on: field 0 is the CPU share, field 1 the memory as
// "used / limit".
constexpr std::string_view kStatsFormat = "{{.CPUPerc}}|{{.MemUsage}}";
constexpr std::string_view kGatewayTokenName = "drumvale-gateway";

// The answer has at least one part, an empty one for empty text, so callers may read index 0
// unchecked. The parts are views into `text`, which must outlive them. The separator must not be
// empty, or the loop would never move on.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Digits with an optional leading "+", nothing else.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars takes no "+", so one was removed above; a second sign such as in "+-5" is refused
    // here.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "80x", and a value too large for T, such as
    // 70000 for a port, gives an error code.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal floating-point number, the whole text, an optional sign first.
std::optional<double> parse_double(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Bytes from a figure times its unit: the fraction dropped, clamped to the range.
uint64_t to_bytes(double figure) {
    // Written as a negation so that NaN, for which every comparison is false, also gives 0.
    if (!(figure > 0)) return 0;
    // The constant is 2 to the power of 64, the first value uint64_t cannot hold; converting it or
    // anything larger would be undefined behaviour.
    if (figure >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(figure);
}

// CPU and memory of one running container; all three stay empty when the query fails.
void add_resource_use(ContainerInfo& info) {
    // Without --no-stream the command keeps printing samples and would not end by itself.
    auto output = run_docker(docker_command({"stats", info.id, "--no-stream", "--format", kStatsFormat}));
    if (!output) return;
    const auto fields = split(*output, "|");
    if (fields.size() < 2) return;
    info.cpu_usage = parse_cpu(fields[0]);
    const auto memory = split(fields[1], "/");
    info.memory_usage = parse_mem_size(memory[0]);
    if (memory.size() > 1) info.memory_limit = parse_mem_size(memory[1]);
}

}  // namespace

// Absent values are written as null and not left out, so readers find the same members for each
// container; no ports gives an empty array.
ordered_json ContainerInfo::to_json() const {
    ordered_json out;
    out["id"] = id;
    out["name"] = name;
    out["status"] = status;
    out["created_at"] = created_at;
    out["ports"] = ordered_json::array();
    for (const auto& p : ports) out["ports"].push_back({{"host", p.host}, {"container", p.container}});
    out["cpu_usage"] = cpu_usage ? ordered_json(*cpu_usage) : ordered_json(nullptr);
    out["memory_usage"] = memory_usage ? ordered_json(*memory_usage) : ordered_json(nullptr);
    out["memory_limit"] = memory_limit ? ordered_json(*memory_limit) : ordered_json(nullptr);
    out["uptime"] = uptime ? ordered_json(*uptime) : ordered_json(nullptr);
    out["image"] = image;
    out["auth_token"] = auth_token ? ordered_json(*auth_token) : ordered_json(nullptr);
    out["browser_url"] = browser_url ? ordered_json(*browser_url) : ordered_json(nullptr);
    out["browser_container_id"] = nullptr;
    return out;
}

// The order of the tests decides: "up" is looked for before the other words. "Up About an hour"
// gives "running" with the uptime "about an hour", in lower case because the whole text is lowered
// first. "Exited (0) 2 days ago" gives "stopped", and a text such as "Dead" gives "unknown".
ParsedStatus parse_status(std::string_view text) {
    const auto status = ascii_lower(text);
    if (status.find("up") != std::string::npos) {
        ParsedStatus out{"running", std::nullopt};
        if (status.starts_with("up ")) out.uptime = status.substr(3);
        return out;
    }
    if (status.find("exited") != std::string::npos || status.find("stopped") != std::string::npos) {
        return {"stopped", std::nullopt};
    }
    if (status.find("created") != std::string::npos) return {"creating", std::nullopt};
    return {"unknown", std::nullopt};
}

std::vector<PortMapping> parse_ports(std::string_view text) {
    std::vector<PortMapping> out;
    for (auto piece : split(text, ",")) {
        const auto arrow = piece.find("->");
        if (arrow == std::string_view::npos) continue;
        auto host_text = piece.substr(0, arrow);
        // The last colon is the one before the port, which also holds for an IPv6 address like
        // "[::]:8080"; cutting there removes the blank after a comma as well.
        if (auto colon = host_text.rfind(':'); colon != std::string_view::npos) host_text.remove_prefix(colon + 1);
        const auto host = parse_unsigned<uint16_t>(host_text);
        // Port 0 is no port a client could reach (Docker has not bound one yet).
        if (!host || *host == 0) continue;
        auto inner = piece.substr(arrow + 2);
        inner = inner.substr(0, inner.find('/'));
        // An inner port that does not parse falls back to the host's number.
        const auto container = parse_unsigned<uint16_t>(inner).value_or(*host);
        if (container == 0) continue;
        out.push_back({*host, container});
    }
    return out;
}

// "1.5GiB" gives 1.5 * 1073741824 = 1610612736 bytes. Just the three units below are known; other
// text must be a bare whole number of bytes, so "512" gives 512 and "512B" gives nothing.
std::optional<uint64_t> parse_mem_size(std::string_view text) {
    const auto trimmed = platform::trim_white_space(text);
    std::string_view value(trimmed);
    struct Unit {
        std::string_view suffix;
        double factor;
    };
    for (const Unit unit : {Unit{"GiB", 1073741824.0}, Unit{"MiB", 1048576.0}, Unit{"KiB", 1024.0}}) {
        if (value.size() > 2 && value.ends_with(unit.suffix)) {
            const auto number = platform::trim_white_space(value.substr(0, value.size() - unit.suffix.size()));
            auto figure = parse_double(number);
            // A known unit with no readable number before it ends the search, for example "GiB"
            // alone.
            if (!figure) return std::nullopt;
            return to_bytes(*figure * unit.factor);
        }
    }
    return parse_unsigned<uint64_t>(value);
}

std::optional<double> parse_cpu(std::string_view text) {
    while (text.ends_with('%')) text.remove_suffix(1);
    // "12.34%" gives 12.34, a percentage and not a fraction; "--%" is no number and gives nothing.
    return parse_double(text);
}

std::optional<ContainerInfo> parse_listing_line(std::string_view line) {
    const auto fields = split(line, "|");
    // An empty or foreign line has too few fields and is dropped; the indexes below rely on this
    // check.
    if (fields.size() < 6) return std::nullopt;
    ContainerInfo info;
    info.name = std::string(fields[1]);
    // Left out here, such containers are missing from the counts and from the port search as well
    // as from the list.
    if (info.name.find("-browser") != std::string::npos || info.name.find("-sandbox") != std::string::npos) {
        return std::nullopt;
    }
    info.id = std::string(fields[0]);
    auto [status, uptime] = parse_status(fields[2]);
    info.status = std::move(status);
    info.uptime = std::move(uptime);
    info.created_at = std::string(fields[3]);
    info.ports = parse_ports(fields[4]);
    info.image = std::string(fields[5]);
    return info;
}

std::optional<std::string> token_for_container(std::string_view name) {
    // The container's own entry wins. A name like "drumvale-gateway-2" without one gets the shared
    // gateway entry, while other names get no token.
    if (auto own = config::read_container_token(name)) return own;
    if (name.find(kGatewayTokenName) != std::string_view::npos) return config::read_container_token(kGatewayTokenName);
    return std::nullopt;
}

// Walks agents.defaults.sandbox.browser.enabled one member at a time; an unreadable file, a
// missing member or a non-object on the way means off.
bool browser_sandbox_enabled() {
    auto document = config::ConfigStore::load<json>(config::container_config_dir() / "drumvale.json");
    if (!document) return false;
    const json* node = &*document;
    for (const char* member : {"agents", "defaults", "sandbox", "browser", "enabled"}) {
        if (!node->is_object()) return false;
        auto it = node->find(member);
        if (it == node->end()) return false;
        node = &*it;
    }
    // Only a real boolean counts: the string "true" or the number 1 leaves it off.
    return node->is_boolean() && node->get<bool>();
}

namespace {

// The gateway containers' lines of Docker's container query, in its order.
Result<std::vector<ContainerInfo>> query_containers(std::chrono::milliseconds limit) {
    // -a brings in stopped containers too. Docker's name filter matches parts of names, so helper
    // containers come along and are sorted out line by line.
    const auto output =
        TRY(run_docker(docker_command({"ps", "-a", "--filter", "name=drumvale", "--format", kListFormat}), limit));
    std::vector<ContainerInfo> out;
    if (output.empty()) return out;
    for (auto line : split(output, "\n")) {
        // Lines may end in CRLF; the carriage return would otherwise stay on the last field, the
        // image name.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto info = parse_listing_line(line)) out.push_back(std::move(*info));
    }
    return out;
}

}  // namespace

Result<std::vector<ContainerInfo>> list_gateway_containers(ResourceUse use) {
    // A daemon that is not running gives an empty list and no error, unlike
    // count_gateway_containers, which passes the failed query on.
    if (!docker_status().running) return std::vector<ContainerInfo>{};
    auto out = TRY(query_containers(docker_call_limit()));
    for (auto& info : out) {
        // Resource use costs one more Docker call for each running container, which a caller
        // avoids with another value of `use`. The token is looked up for stopped ones too.
        if (info.status == "running") {
            if (use == ResourceUse::Include) add_resource_use(info);
            if (browser_sandbox_enabled()) info.browser_url = std::string(kBrowserViewerUrl);
        }
        info.auth_token = token_for_container(info.name);
    }
    return out;
}

Result<ContainerCount> count_gateway_containers(std::chrono::milliseconds limit) {
    ContainerCount count;
    for (const auto& info : TRY(query_containers(limit))) {
        ++count.total;
        if (info.status == "running") ++count.running;
    }
    return count;
}

uint16_t first_free_port(const std::vector<ContainerInfo>& containers) {
    // Counted in 32 bits and never past 65535, so the cast at the end loses nothing. If
    // kFirstGatewayPort and the next port are taken, the answer is kFirstGatewayPort + 2.
    uint32_t port = kFirstGatewayPort;
    auto taken = [&](uint32_t p) {
        for (const auto& c : containers) {
            for (const auto& m : c.ports) {
                if (m.host == p) return true;
            }
        }
        return false;
    };
    while (port < 65535 && taken(port)) ++port;
    return static_cast<uint16_t>(port);
}

// Just the ports published by listed containers count as taken; a port held by another program is
// not noticed. With Docker not running the list is empty and the first gateway port is answered.
Result<uint16_t> next_available_port() { return first_free_port(TRY(list_gateway_containers())); }

}  // namespace kestrun::sandbox
