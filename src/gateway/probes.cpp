#include "gateway/probes.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include "gateway/stop.h"
#include "gateway/timings.h"
#include "platform/port_owners.h"
#include "platform/task_pool.h"

namespace kestrun {

namespace {

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

bool gateway_port_answers() { return platform::loopback_port_answers(kGatewayPort, gateway_timings().status_probe); }

bool is_gateway_port_alive() { return gateway_port_answers(); }

std::string check_drumvale_status() {
    if (gateway_port_answers()) return "Gateway: running\nPort: 18789";
    return "Gateway: not running";
}

Result<bool> check_gateway_ready(uint16_t port) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return fail(fmt::format("Failed to create client: {}", curl_easy_strerror(global)));
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return fail("Failed to create client: curl_easy_init failed");
    const auto url = fmt::format("http://127.0.0.1:{}/v1/models", port);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // loopback never goes through a proxy
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(gateway_timings().ready_request.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard_body);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    CURLcode done;
    {
        platform::BlockingSection blocking;
        done = curl_easy_perform(curl);
    }
    long status = 0;
    if (done == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return done == CURLE_OK && status >= 200 && status <= 299;
}

}  // namespace kestrun
