/*
 * Sends one HTTP request over WinHTTP and streams the answer's head and body to the caller's
 * handlers. http_stream checks the header fields, builds the body once, then takes one turn of its
 * loop per address: split the URL, check the scheme, open an exchange, send. A redirect to be
 * followed changes the URL, and sometimes the method and body, for the next turn. Any other answer
 * goes to take_answer, so the handlers don't see the redirects that were followed. Failures inside
 * the loop are stamped by with_place with the latest status and the current URL.
 */
#include "platform/http_client.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/outcome.h"
#include "platform/http_error.h"
#include "platform/task_pool.h"
#include "platform/windows/http_exchange.h"

// The HTTP client on WinHTTP: one exchange per address, redirects followed here so that
// each hop's scheme and addresses are checked like the first.
namespace kestrun::platform {

namespace {

// The first non-empty Location wins. An empty one counts as absent, so a 3xx answer carrying only
// that is handed to the caller as the final answer.
std::optional<std::string> location_of(const HttpHead& head) {
    for (const auto& [name, value] : head.headers)
        if (ascii_iequals(name, "location") && !value.empty()) return value;
    return std::nullopt;
}

std::string form_boundary() { return fmt::format("------------------------kestrun{:016x}", ::GetTickCount64() * 2654435761u); }

// A multipart/form-data body of one file part: what comes before the file's bytes, what
// comes after them, and the content type.
struct FormBody {
    std::string head;
    std::string tail;
    std::string content_type;
};
FormBody form_body(const HttpFormFile& file) {
    // Taken once and reused in all three texts: a second call could fall on a later tick and give
    // a boundary that doesn't match.
    const auto boundary = form_boundary();
    std::string head = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                                   "Content-Type: {}\r\n\r\n",
                                   boundary, file.field, file.filename, file.content_type);
    // The CRLF before the closing boundary belongs to the delimiter, not to the file's bytes.
    return {std::move(head), fmt::format("\r\n--{}--\r\n", boundary), "multipart/form-data; boundary=" + boundary};
}

HttpError with_place(HttpError error, long status, const std::string& url) {
    error.status = status;
    error.url = url;
    return error;
}

// What a request sends: its body before any bytes read as they are sent (`source`), and
// what follows those.
struct OutgoingBody {
    std::string body;
    std::string content_type;
    // Points into the request and is not owned, so the request must outlive this.
    const HttpBodySource* source = nullptr;
    std::string tail;

    // Clears `source` too, so a later redirect no longer meets the check for a body that can't be
    // repeated.
    void drop() { *this = OutgoingBody{}; }
};

// A form file wins over `body` when both are set. Bytes in memory are joined into one `body` with
// an empty `tail`; with a source, `body` is only the part's head and the tail is sent after the
// streamed bytes.
OutgoingBody outgoing_body(const HttpRequest& request) {
    OutgoingBody out;
    if (request.form_file) {
        auto form = form_body(*request.form_file);
        out.body = std::move(form.head);
        out.content_type = std::move(form.content_type);
        if (request.form_file->source) {
            out.source = &*request.form_file->source;
            out.tail = std::move(form.tail);
        } else {
            out.body.append(request.form_file->data);
            out.body += form.tail;
        }
    } else if (request.body) {
        out.body = *request.body;
        out.content_type = "application/x-www-form-urlencoded";
    }
    return out;
}

// The answer handed to `handlers`: its head, then (unless it has none) its body piece by
// piece, within the request's cap.
HttpResult<void> take_answer(windows::WinHttpExchange& exchange, const HttpRequest& request,
                             const HttpStreamHandlers& handlers, bool has_body, long status, const std::string& url) {
    const uint64_t cap = request.limits.max_body_bytes;
    auto too_large = [&] {
        return with_place(http_error(HttpFailure::TooLarge, fmt::format("the body exceeds {} bytes", cap)), status, url);
    };
    // A cap of 0 means no limit. A missing length counts as 0 and passes, leaving the running
    // count below to enforce the cap. This comes before on_head, so a handler that opens a file
    // there isn't started for an answer declared too large.
    if (cap != 0 && exchange.head().content_length().value_or(0) > cap) return std::unexpected(too_large());
    if (handlers.on_head && !handlers.on_head(exchange.head()))
        return std::unexpected(with_place(http_error(HttpFailure::Cancelled, "cancelled"), status, url));
    uint64_t received = 0;
    while (has_body) {
        auto piece = exchange.read();
        if (!piece) return std::unexpected(with_place(piece.error(), status, url));
        if (piece->empty()) return {};
        received += piece->size();
        // Counted before the piece is handed on: with a cap of 1000, pieces of 600 and 500 bytes
        // deliver the first and refuse the second whole, at 1100.
        if (cap != 0 && received > cap) return std::unexpected(too_large());
        if (handlers.on_body && !handlers.on_body(*piece))
            return std::unexpected(with_place(http_error(HttpFailure::Cancelled, "cancelled"), status, url));
    }
    return {};
}

}  // namespace

HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                      std::stop_token stop) {
    if (auto refused = refuse_unsafe_fields(request)) return std::unexpected(std::move(*refused));
    BlockingSection blocking;
    windows::Rules rules{request, std::move(stop)};
    std::string url = request.url;
    std::string method = request.method;
    auto out = outgoing_body(request);
    // Stays 0 until a first answer arrives; later it holds the previous hop's status while the
    // next one is being sent.
    long status = 0;
    for (int hop = 0;; ++hop) {
        auto parts = windows::split_url(url);
        const bool allowed_scheme =
            parts && (parts->scheme == "http" || (parts->scheme == "https" && request.schemes == HttpSchemes::HttpOrHttps));
        if (!allowed_scheme) {
            auto error = http_error(HttpFailure::Transfer, fmt::format("Unsupported protocol or bad URL: {}", url));
            error.summary = "Unsupported protocol";
            return std::unexpected(with_place(error, status, url));
        }
        // Made anew inside the loop, so a redirect's exchange is destroyed, its body unread,
        // before the next hop begins.
        windows::WinHttpExchange exchange(request, rules);
        if (auto failed = exchange.send(method, *parts, out.body, out.content_type, out.source, out.tail))
            return std::unexpected(with_place(*failed, status, url));
        status = exchange.head().status;
        const auto location = location_of(exchange.head());
        if (request.follow_redirects > 0 && status >= 300 && status <= 399 && location) {
            // With follow_redirects at 2, the answers to hops 0 and 1 are followed and a redirect
            // answering hop 2 fails, so at most three requests go out. At 0 this block is skipped
            // and a 3xx is an ordinary answer.
            if (hop >= request.follow_redirects) {
                auto error = http_error(HttpFailure::Transfer,
                                          fmt::format("Maximum ({}) redirects followed", request.follow_redirects));
                error.summary = "Number of redirects hit maximum amount";
                return std::unexpected(with_place(error, status, url));
            }
            auto next = resolve_url(url, *location);
            if (!next) return std::unexpected(with_place(http_error(HttpFailure::Transfer, "bad redirect"), status, url));
            url = *next;
            // As browsers and libcurl do: a 303, and a POST answered 301 or 302, go on as GET.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                // HEAD stays HEAD, as take_answer is told by the method whether a body is to be
                // read.
                if (method != "HEAD") method = "GET";
                out.drop();
            } else if (out.source != nullptr) {
                // A body read as it was sent cannot be sent a second time.
                return std::unexpected(with_place(http_error(HttpFailure::Body, "the body cannot be sent again"), status, url));
            }
            continue;
        }
        TRY(take_answer(exchange, request, handlers, method != "HEAD", status, url));
        return HttpStreamEnd{status, url};
    }
}

}  // namespace kestrun::platform
