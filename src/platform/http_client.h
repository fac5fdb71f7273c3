#pragma once
// The panel's one HTTP client: a request answered whole, the same request streamed to a
// callback, and a download into a file. libcurl underneath, set up once for the process;
// none of its types show here.
//
// What an answer means (which statuses count, what the user is told) stays with the
// callers. A failure says which rule ended the exchange, so each caller can word it as
// it always has:
//
//     auto reply = platform::http_request({.method = "GET", .url = url, .limits = {.total = 3s}});
//     if (!reply) return fail(fmt::format("Download failed: {}", reply.error().text));
//     if (reply->head.status != 200) ...
//
// Every call blocks the calling thread (the task pool is told) and may be ended early from
// another thread through a std::stop_token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_headers.h"

namespace kestrun::platform {

struct HttpHead {
    long status = 0;
    std::string reason;   // the words after the code on the status line ("" for HTTP/2)
    HttpHeaders headers;  // names and values with the surrounding spaces removed

    // The last Content-Length field that reads as a number.
    std::optional<uint64_t> content_length() const;
};

// Time and size limits; a zero leaves the rule out.
struct HttpLimits {
    std::chrono::milliseconds connect{0};  // to establish the connection (else the library's 300 s)
    std::chrono::milliseconds total{0};    // the whole exchange
    std::chrono::milliseconds head{0};     // until the answer's status line arrives
    // The longest pause in which no byte moves either way. With a `head` limit it counts
    // from the status line on, the head limit alone governing the wait before it.
    std::chrono::milliseconds idle{0};
    // Fewer than `low_speed_bytes` received (head and body) or sent (body) within one
    // window of fixed length ends the exchange: a slow but steady line finishes, a
    // stalled one gives way.
    uint64_t low_speed_bytes = 0;
    std::chrono::milliseconds low_speed_window{0};
    uint64_t max_body_bytes = 0;  // a longer body (announced or received) ends the exchange
};

enum class HttpSchemes { Http, HttpOrHttps };
enum class HttpProxy { FromEnvironment, Never };
// Accept: announce every compression the library can undo, and hand over the undone body.
enum class HttpCompression { Off, Accept };

// Bytes sent as they are read, so a large body never has to be held whole: `size` bytes
// in all, asked for in pieces as the connection takes them. `read` fills the start of the
// buffer it is given and answers how many bytes it put there (0 only once all `size` were
// given), or nothing when it cannot go on, which ends the exchange (HttpFailure::Body).
struct HttpBodySource {
    uint64_t size = 0;
    std::function<std::optional<size_t>(std::span<char> buffer)> read;
};

// A multipart/form-data body of one file part.
struct HttpFormFile {
    std::string field;
    std::string filename;
    std::string content_type;
    std::string_view data;  // copied when the request is made
    // The part's bytes read as they are sent, in place of `data`.
    std::optional<HttpBodySource> source = std::nullopt;
};

struct HttpRequest {
    std::string method = "GET";  // HEAD asks for no body
    std::string url;
    // Sent in order as "name: value". A field with an empty value is not sent and keeps
    // the client from adding its own of that name ("Expect", say). A name or value holding
    // CR, LF or NUL (a name also ":") refuses the whole request (HttpFailure::Field).
    HttpHeaders headers;
    std::optional<std::string> body;
    std::optional<HttpFormFile> form_file;  // instead of `body`
    HttpLimits limits;
    int follow_redirects = 0;  // at most this many; with 0 a redirect is the answer
    HttpSchemes schemes = HttpSchemes::HttpOrHttps;
    HttpProxy proxy = HttpProxy::FromEnvironment;
    HttpCompression compression = HttpCompression::Off;
    // Asked with each numeric address (IPv4 dotted, IPv6 without brackets) the client is
    // about to connect to, after name resolution (a proxy's too); false refuses that
    // connection. Unset: every address.
    std::function<bool(std::string_view address)> allow_address;
};

enum class HttpFailure {
    Setup,      // the client could not be made ready
    Field,      // a header field would end its line early (refuse_unsafe_fields): nothing was sent
    Refused,    // the peer refused the connection
    TimedOut,   // the connect or total limit
    NoHead,     // the head limit
    Idle,       // the idle limit
    TooSlow,    // the low-speed limit
    TooLarge,   // the body limit
    Cancelled,  // a callback answered false, or the stop token was triggered
    Status,     // downloads: the answer's status is outside 200..299
    File,       // downloads: the file could not be written
    Digest,     // downloads: the bytes have another SHA-256 than expected
    Body,       // a body source could not give its bytes
    Transfer,   // anything else on the way (name, TLS, a broken connection...)
};

struct HttpError {
    HttpFailure kind = HttpFailure::Transfer;
    // The description of this failure: the library's message for this transfer, or the
    // client's own words for its own rules ("Operation too slow: less than 1024 bytes
    // received within 30000ms").
    std::string text;
    // The library's standard text for the failure's class ("Timeout was reached"); for the
    // client's own rules the same as `text`.
    std::string summary;
    long status = 0;  // of the last answer whose status line arrived; 0 when none did
    std::string url;  // the last address asked (after redirects)
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpResponse {
    HttpHead head;  // the final answer's
    std::string body;
    std::string url;  // the last address asked (after redirects)
};

// `reference` (absolute, or relative like a Location field) resolved against `base`; nothing
// when either cannot be read as a URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
// The host of a URL as written (IPv6 without brackets), lower case; nothing when unreadable.
std::optional<std::string> url_host(const std::string& url);

// Sends the request and collects the whole answer.
HttpResult<HttpResponse> http_request(const HttpRequest& request, std::stop_token stop = {});

struct HttpStreamHandlers {
    // The final answer's head (not an interim one, not a redirect being followed, not a
    // proxy's tunnel answer). False ends the exchange (Cancelled).
    std::function<bool(const HttpHead& head)> on_head;
    // Each piece of body as it arrives, in order. False ends the exchange (Cancelled).
    std::function<bool(std::string_view piece)> on_body;
};

struct HttpStreamEnd {
    long status = 0;
    std::string url;  // the last address asked (after redirects)
};

// Sends the request and hands the answer to the handlers as it arrives.
HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                      std::stop_token stop = {});

struct HttpDownload {
    std::string url;
    // Created (mode 0600, never through a link) or emptied once a 2xx answer starts;
    // removed again when the download fails.
    std::filesystem::path file;
    HttpLimits limits;
    int follow_redirects = 5;
    std::optional<std::string> expected_sha256;  // hex, either case
    // After each piece: the bytes written so far and the announced length, if any.
    std::function<void(uint64_t received, std::optional<uint64_t> total)> on_progress;
};

struct HttpDownloaded {
    uint64_t bytes = 0;
    std::string sha256;  // lower-case hex of the bytes written
};

// GETs the url into the file, hashing the bytes as they arrive.
HttpResult<HttpDownloaded> http_download(const HttpDownload& download, std::stop_token stop = {});

}  // namespace kestrun::platform
