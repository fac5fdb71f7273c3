#include "host/page_security.h"

#include <algorithm>
#include <vector>
#include <fmt/format.h>

#include "host/page_settings.h"
#include "platform/text.h"
#include "shell/settings.h"

namespace kestrun::host {

std::string content_security_policy(const EmbeddedFrontend& frontend, std::string_view self_origin) {
    std::string scripts = "'self'";
    for (auto hash : frontend.script_hashes) scripts += fmt::format(" {}", hash);
    // The gateway's HTTP and WebSocket ports on loopback, and the service (API and socket).
    std::string connect = fmt::format("'self' {} http://127.0.0.1:18789 ws://127.0.0.1:18789 http://127.0.0.1:18791 "
                                      "ws://127.0.0.1:18791",
                                      self_origin);
    auto service = origin_of(settings::get("SERVICE_BASE_URL"));
    if (!service.empty()) {
        connect += " " + service;
        connect += service.starts_with("https") ? fmt::format(" wss{}", service.substr(5))
                                                : fmt::format(" ws{}", service.substr(4));
    }
    // The points store (reached by the page's own fetch), the origin its service requests
    // name, the store's purchase page and each of the chain's nodes; each origin once.
    std::vector<std::string> named{service, std::string(self_origin)};
    auto add = [&](const std::string& url) {
        auto origin = origin_of(url);
        if (origin.empty() || std::find(named.begin(), named.end(), origin) != named.end()) return;
        named.push_back(origin);
        connect += " " + origin;
    };
    for (const char* name : {"POINTS_STORE_API_URL", "APP_ORIGIN", "POINTS_STORE_URL"}) add(settings::get(name));
    std::string nodes = settings::get("CHAIN_RPC_NODES");
    for (size_t start = 0; start <= nodes.size();) {
        auto end = std::min(nodes.find(',', start), nodes.size());
        add(platform::trim_white_space(std::string_view(nodes).substr(start, end - start)));
        start = end + 1;
    }
    return fmt::format(
        "default-src 'self' {0}; script-src {1}; style-src 'self' 'unsafe-inline'; img-src 'self' {0} data: blob: "
        "https:; font-src 'self' {0} data:; connect-src {2}; object-src 'none'; base-uri 'none'; form-action 'none'",
        self_origin, scripts, connect);
}

bool same_key(std::string_view expected, std::string_view given) {
    if (expected.empty() || expected.size() != given.size()) return false;
    // Every byte compared, whatever differs: the time taken tells nothing of the key.
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return difference == 0;
}

}  // namespace kestrun::host
