#pragma once
// One WinHTTP exchange (one address, no redirect), driven asynchronously: each step is
// started, then waited for in short slices, so that the time limits and a stop request
// are looked at while WinHTTP works.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http_client.h"
#include "platform/windows/handle.h"
#include "platform/windows/http_url.h"

namespace kestrun::platform::windows {

using Clock = std::chrono::steady_clock;

// What the status callback hands to the waiting thread.
struct Progress {
    std::mutex mutex;
    OwnedHandle signal;  // set by every completion
    OwnedHandle closed;  // set once the request handle is gone
    bool done = false;
    DWORD error = 0;  // of a failed step
    DWORD read = 0;   // bytes of a finished read
    std::string refused_address;
    Clock::time_point last_moved = Clock::now();
    uint64_t window_bytes = 0;
    const HttpRequest* request = nullptr;

    void moved(uint64_t bytes);
};

// The clocks and rules of one exchange, kept across its redirects.
struct Rules {
    const HttpRequest& request;
    std::stop_token stop;
    Clock::time_point started = Clock::now();
    Clock::time_point window_start = started;
    bool status_seen = false;
};

class WinHttpExchange {
public:
    WinHttpExchange(const HttpRequest& request, Rules& rules);
    ~WinHttpExchange();  // closes the handles and waits for the last callback
    WinHttpExchange(const WinHttpExchange&) = delete;
    WinHttpExchange& operator=(const WinHttpExchange&) = delete;

    // Sends `method` to `url` with `body`, and waits for the answer's head.
    std::optional<HttpError> send(const std::string& method, const UrlParts& url, const std::string& body,
                                  const std::string& content_type);
    const HttpHead& head() const { return head_; }
    // The next piece of the body; empty at its end.
    std::expected<std::string_view, HttpError> read();

private:
    std::optional<HttpError> open(const UrlParts& url);
    std::optional<HttpError> await();
    std::optional<HttpError> rule_broken();
    HttpError step_failure(DWORD code) const;
    void read_head();

    const HttpRequest& request_;
    Rules& rules_;
    Progress progress_;
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    HINTERNET handle_ = nullptr;  // the request
    HttpHead head_;
    std::string body_;
    char buffer_[65536];
};

HttpError http_failure(HttpFailure kind, std::string text);

}  // namespace kestrun::platform::windows
