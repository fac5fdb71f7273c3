#pragma once
// The page's HTTP fetch through the host: a request is made with the platform's HTTP
// client on a thread of its own and its body handed back in pieces as the page reads it.
//
// Redirects are followed here, one hop at a time, each new address checked against the
// fetch's URL scope again. The headers a browser's fetch may not set are refused, and so
// is every connection to a link-local or cloud metadata address, checked on the address
// actually connected to (after name resolution), not only on the name.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "host/capability.h"

namespace kestrun::host {

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    Scope scope;  // the URL scope every redirect must stay in
};

inline constexpr int kMaxFetchRedirects = 10;

// The header among `headers` the page may not set ("Host", "Content-Length", "Connection",
// "Transfer-Encoding", in any case), if any.
std::optional<std::string> forbidden_fetch_header(const std::vector<std::pair<std::string, std::string>>& headers);
// A numeric address (or a host as written in a URL) the page's fetch never reaches:
// link-local 169.254.0.0/16 and fe80::/10 (also as an IPv4-mapped IPv6 address), and the
// IPv6 address of the cloud metadata service.
bool is_forbidden_fetch_address(std::string_view address);

struct FetchHead {
    long status = 0;
    std::string status_text;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string url;
};

struct BodyPart {
    std::string data;
    bool done = false;
};

class HttpFetches {
public:
    HttpFetches();
    ~HttpFetches();  // cancels and waits for every transfer

    // Registers a request; the answer is its id.
    uint64_t create(FetchRequest request);
    // Starts the transfer and waits for the response's head. Blocking: call on the pool.
    Result<FetchHead> send(uint64_t id);
    // The next piece of the body (waits for one); done at the end. Blocking.
    Result<BodyPart> read_body(uint64_t id);
    // Stops the transfer; later reads fail.
    void cancel(uint64_t id);

private:
    struct Transfer;
    std::shared_ptr<Transfer> find(uint64_t id);
    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Transfer>> transfers_;
    uint64_t next_id_ = 1;
};

}  // namespace kestrun::host
