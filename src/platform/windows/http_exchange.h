#pragma once
// One WinHTTP exchange (one address, no redirect), driven asynchronously: each step is
// started, then waited for in short slices, so that the time limits and a stop request
// are looked at while WinHTTP works.
#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/http_client.h"
#include "platform/windows/system.h"
#include "platform/windows/http_url.h"

namespace kestrun::platform::windows {

using Clock = std::chrono::steady_clock;

// What the status callback hands to the waiting thread.
struct Progress {
    std::mutex mutex;
    UniqueHandle signal;  // set by every completion
    UniqueHandle closed;  // set once the request handle is gone
    bool done = false;
    DWORD error = 0;  // of a failed step
    DWORD read = 0;   // bytes of a finished read
    std::string refused_address;
    Clock::time_point last_moved = Clock::now();
    uint64_t window_bytes = 0;
    const HttpRequest* request = nullptr;  // gone (null) once the exchange is
    std::string body;                      // sent from here, so it lives as long as WinHTTP needs
    std::string piece;                     // the piece of a streamed body being written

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
    ~WinHttpExchange();  // closes the handles, cancelling what is under way
    WinHttpExchange(const WinHttpExchange&) = delete;
    WinHttpExchange& operator=(const WinHttpExchange&) = delete;

    // Sends `method` to `url` with `body`, and waits for the answer's head. With a
    // `source`, its bytes follow `body` as they are read, then `tail`.
    std::optional<HttpError> send(const std::string& method, const UrlParts& url, const std::string& body,
                                  const std::string& content_type, const HttpBodySource* source = nullptr,
                                  const std::string& tail = {});
    const HttpHead& head() const { return head_; }
    // The next piece of the body; empty at its end.
    std::expected<std::string_view, HttpError> read();

private:
    std::optional<HttpError> open(const UrlParts& url);
    std::optional<HttpError> await();
    std::optional<HttpError> write(std::string_view bytes);
    std::optional<HttpError> write_source(const HttpBodySource& source);
    std::optional<HttpError> rule_broken();
    HttpError step_failure(DWORD code) const;
    void read_head();

    const HttpRequest& request_;
    Rules& rules_;
    // Shared with the status callback, which may outlive this object: WinHTTP can still
    // report on a request after its handle was closed (Wine finishes a pending receive
    // first). The callback's own reference goes with the request's last notification.
    std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    HINTERNET handle_ = nullptr;  // the request
    HttpHead head_;
    char buffer_[65536];
};

}  // namespace kestrun::platform::windows
