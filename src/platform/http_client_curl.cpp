/*
 * Runs each HTTP exchange on its own libcurl easy and multi handle, in a loop on the calling
 * thread, and resolves URLs with libcurl's parser. http_stream checks the fields, builds the
 * header list and form, and lets drive pump the transfer. During the pumping the callbacks record
 * in one Exchange what arrived and why they stopped, and drive reads it to apply the head, idle
 * and low-speed limits. Afterwards either drive's own error stands or transfer_failure turns
 * libcurl's code and those records into one.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/outcome.h"
#include "platform/http_error.h"
#include "platform/task_pool.h"

namespace kestrun::platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loop looks at the time limits at least this often; a stop request wakes it at once.
constexpr milliseconds kLongestWait{100};

// libcurl's process-wide set-up, made by the first exchange of any thread.
CURLcode library_ready() {
    // A function's static is initialised once even when several threads arrive together. The code
    // is kept, so a failed set-up is reported to every later exchange and not tried again.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// These deleters let unique_ptr own libcurl's objects, so each early return frees what was made so
// far.
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// Line ends and spaces off the end, spaces off the start.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    return s;
}

// What one exchange has seen so far: the callbacks write it, the loop reads it.
struct Exchange {
    // Borrowed, like the handlers and the handle below: http_stream keeps all three alive for the
    // whole exchange.
    const HttpRequest* request = nullptr;
    const HttpStreamHandlers* handlers = nullptr;
    CURL* curl = nullptr;
    // libcurl writes its message for this transfer here; it stays empty when there is none, and
    // transfer_failure then uses the standard text.
    char error[CURL_ERROR_SIZE] = {};

    HttpHead head;               // the head being read
    bool in_head = false;        // between a status line and the empty line after it
    // Never reset, so an interim answer or a followed redirect also ends the wait that the head
    // limit governs.
    bool status_seen = false;    // a status line has arrived
    uint64_t body_bytes = 0;     // of the current answer
    bool too_large = false;
    bool stopped = false;        // a handler answered false
    bool source_failed = false;  // the body source could not give its bytes
    std::string refused_address;  // a connection `allow_address` refused
    uint64_t window_bytes = 0;   // moved in the current low-speed window
    Clock::time_point last_moved = Clock::now();

    // Feeds both the idle and the low-speed rule. Header lines and body pieces come from the
    // callbacks, sent bytes from drive.
    void moved(uint64_t bytes) {
        window_bytes += bytes;
        last_moved = Clock::now();
    }

    // Foretells whether libcurl will go on to another address, so that this head is kept from the
    // handler. A 304 without a Location field is a final answer, and so is a 302 when no redirects
    // are allowed.
    bool following(const HttpHead& h) const {
        if (request->follow_redirects <= 0 || h.status < 300 || h.status > 399) return false;
        return std::ranges::any_of(h.headers, [](const auto& field) {
            return ascii_iequals(field.first, "location") && !field.second.empty();
        });
    }

    // At the empty line after a head: only the final answer's head goes to the handler.
    bool head_ended() {
        in_head = false;
        body_bytes = 0;
        // The status line's number is not parsed here; libcurl's is taken. It must be set before
        // the test below, which reads it.
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        if (head.status < 200 || following(head)) return true;
        if (handlers->on_head && !handlers->on_head(head)) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// libcurl hands over one header line per call. Returning anything other than the given size ends
// the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->moved(n);
    const std::string_view raw(data, n);
    if (raw.starts_with("HTTP/")) {
        x->status_seen = true;
        x->in_head = true;
        // A new status line starts a new answer, so the fields of an interim answer or a redirect
        // don't mix with the next one's.
        x->head = {};
        const auto line = trimmed(raw);
        const auto first = line.find(' ');
        // The reason follows the second space: in "HTTP/1.1 404 Not Found" the spaces are at 8 and
        // 12, which leaves "Not Found". A line such as "HTTP/2 200" has no second space once
        // trimmed, and the reason stays empty.
        const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) x->head.reason = line.substr(second + 1);
        return n;
    }
    if (!x->in_head) return n;  // trailer fields after a body
    if (raw == "\r\n" || raw == "\n") return x->head_ended() ? n : 0;
    const auto line = trimmed(raw);
    // The split is at the first colon, so a value may hold more of them. A line without one is
    // passed over.
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        x->head.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const size_t n = size * count;
    x->moved(n);
    const uint64_t cap = x->request->limits.max_body_bytes;
    // The whole piece is refused before the handler sees it. With a cap of 1000 and 900 bytes
    // taken, a piece of 100 passes and one of 200 ends the exchange. When the library undoes
    // compression, the undone bytes are counted.
    if (cap != 0 && x->body_bytes + n > cap) {
        x->too_large = true;
        return 0;  // ends the transfer
    }
    x->body_bytes += n;
    if (x->handlers->on_body && !x->handlers->on_body(std::string_view(data, n))) {
        x->stopped = true;
        return 0;
    }
    return n;
}

// Each connection's socket: made only for an address the request allows.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* x = static_cast<Exchange*>(user);
    // The check is on the address libcurl is about to connect to, so a name that resolves
    // differently later cannot slip past an earlier answer.
    if (x->request->allow_address) {
        char text[INET6_ADDRSTRLEN] = {};
        const auto* raw = &address->addr;
        if (raw->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(raw)->sin_addr, text, sizeof text);
        } else if (raw->sa_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr, text, sizeof text);
        }
        // An address of another family, or one that can't be written as text, leaves the text
        // empty and is refused without asking.
        if (text[0] == '\0' || !x->request->allow_address(text)) {
            // A refusal need not end the transfer, since libcurl may try the name's next address.
            // The record counts only when the transfer fails.
            x->refused_address = text[0] == '\0' ? "(unknown)" : text;
            return CURL_SOCKET_BAD;
        }
    }
#ifdef SOCK_CLOEXEC
    // Close-on-exec is set as the socket is made, so a program started by another thread at that
    // moment doesn't inherit it.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
    return ::socket(address->family, address->socktype, address->protocol);
#endif
}

void set_request(CURL* c, const HttpRequest& r, curl_slist* fields, curl_mime* form, Exchange& x) {
    const char* schemes = r.schemes == HttpSchemes::Http ? "http" : "http,https";
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    // The custom method above changes only the word that is sent. Without this option libcurl
    // would wait for the body that a HEAD answer announces but never brings.
    if (r.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, schemes);
    if (r.follow_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.follow_redirects));
        // Redirects get the same schemes as the first address, so a request limited to http can't
        // be led to https.
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    }
    // The star matches every host, which overrides proxies named in the environment.
    if (r.proxy == HttpProxy::Never) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's tunnel answer is no answer
    // Keeps libcurl from using signals for its timeouts, which don't suit a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x.error);
    if (r.compression == HttpCompression::Accept) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (r.limits.connect.count() > 0)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.limits.connect.count()));
    if (r.limits.total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.limits.total.count()));
    // This catches a length announced too large before the body is read; on_body counts the bytes
    // for answers that announce none.
    if (r.limits.max_body_bytes != 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.limits.max_body_bytes));
    if (fields) curl_easy_setopt(c, CURLOPT_HTTPHEADER, fields);
    if (form) {
        curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    } else if (r.body) {
        // libcurl keeps this pointer and doesn't copy the body, so the request must outlive the
        // transfer. The explicit size lets the body hold NUL bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
}

// Asks the body source for the next piece; the library sends what it was given.
size_t read_source(char* buffer, size_t size, size_t count, void* user) {
    // Only make_form installs this callback, and only for a form with a source, so both optionals
    // below hold a value.
    auto* x = static_cast<Exchange*>(user);
    const auto& source = *x->request->form_file->source;
    auto given = source.read(std::span<char>(buffer, size * count));
    // A count larger than the buffer is treated like a failed read. The flag lets transfer_failure
    // tell this apart from other aborts.
    if (!given || *given > size * count) {
        x->source_failed = true;
        return CURL_READFUNC_ABORT;
    }
    return *given;
}

// The caller owns the returned form and must keep it, and the file's source, until the transfer is
// over. The part belongs to the form.
curl_mime* make_form(CURL* c, const HttpFormFile& file, Exchange& x) {
    curl_mime* form = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, file.field.c_str());
    curl_mime_filename(part, file.filename.c_str());
    curl_mime_type(part, file.content_type.c_str());
    if (file.source) {
        // No seek: a source is read once, so a request with one follows no redirect.
        curl_mime_data_cb(part, static_cast<curl_off_t>(file.source->size), &read_source, nullptr, nullptr, &x);
    } else {
        curl_mime_data(part, file.data.data(), file.data.size());
    }
    return form;
}

// How long the loop may sleep before a limit could be due.
int wait_ms(Clock::time_point now, std::initializer_list<std::optional<Clock::time_point>> deadlines) {
    // The cast drops fractions, so a millisecond is added to wake after the deadline and not just
    // before it: 30.4 ms ahead gives 31. A deadline 200 ms away gives 100, and one already past
    // gives 1.
    auto wait = kLongestWait;
    for (const auto& due : deadlines) {
        if (due) wait = std::min(wait, std::chrono::duration_cast<milliseconds>(*due - now) + milliseconds(1));
    }
    return static_cast<int>(std::max<long long>(wait.count(), 1));
}

// Drives one exchange to its end; the error of a rule of ours, if one ended it.
std::optional<HttpError> drive(CURLM* multi, Exchange& x, std::optional<CURLcode>& result, std::stop_token stop) {
    const HttpLimits& limits = x.request->limits;
    const bool low_speed = limits.low_speed_bytes != 0;
    // Lives until the function returns, so the whole exchange counts as blocking for the task
    // pool.
    BlockingSection blocking;
    const auto started = Clock::now();
    auto window_start = started;
    // Set again here so that time spent on preparing the handles doesn't count as idle.
    x.last_moved = started;
    curl_off_t sent = 0;
    while (true) {
        int running = 0;
        // The callbacks run inside this call, on this thread, which is why the Exchange needs no
        // lock.
        if (auto mc = curl_multi_perform(multi, &running); mc != CURLM_OK)
            return http_error(HttpFailure::Transfer, curl_multi_strerror(mc));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        // Checked before the stop token and the limits, so a transfer that has just finished keeps
        // its result even if a limit has passed meanwhile.
        if (result || running == 0) return std::nullopt;

        curl_off_t sent_now = 0;
        // No callback reports sent bytes, so the growth of libcurl's counter is used: from 4096 to
        // 10240 means 6144 moved.
        curl_easy_getinfo(x.curl, CURLINFO_SIZE_UPLOAD_T, &sent_now);
        if (sent_now > sent) {
            x.moved(static_cast<uint64_t>(sent_now - sent));
            sent = sent_now;
        }
        const auto now = Clock::now();
        if (stop.stop_requested()) return http_error(HttpFailure::Cancelled, "cancelled");
        const bool waiting_for_head = limits.head.count() > 0 && !x.status_seen;
        if (waiting_for_head && now - started > limits.head)
            return http_error(HttpFailure::NoHead, fmt::format("no response within {}ms", limits.head.count()));
        // While the head limit is running the idle limit is held back, so a server that thinks for
        // long is judged by one rule only.
        const bool idle_counts = limits.idle.count() > 0 && !waiting_for_head;
        if (idle_counts && now - x.last_moved > limits.idle)
            return http_error(HttpFailure::Idle, fmt::format("no data received for {}ms", limits.idle.count()));
        // The low-speed rule, checked in windows of fixed length.
        if (low_speed && now - window_start >= limits.low_speed_window) {
            // With 1024 bytes per 30000 ms, a window that moved 1000 ends the exchange and one
            // that moved 1024 passes. The first window starts with the loop and so includes the
            // time to connect.
            if (x.window_bytes < limits.low_speed_bytes) {
                return http_error(HttpFailure::TooSlow,
                               fmt::format("Operation too slow: less than {} bytes received within {}ms",
                                           limits.low_speed_bytes, limits.low_speed_window.count()));
            }
            window_start = now;
            x.window_bytes = 0;
        }
        const auto wait = wait_ms(now, {waiting_for_head ? std::optional(started + limits.head) : std::nullopt,
                                        idle_counts ? std::optional(x.last_moved + limits.idle) : std::nullopt,
                                        low_speed ? std::optional(window_start + limits.low_speed_window) : std::nullopt});
        // Returns early when a socket is ready or when the stop callback wakes it; otherwise the
        // loop comes round to check the limits again.
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
}

// The failure of a transfer that libcurl ended with `code`.
HttpError transfer_failure(const Exchange& x, CURLcode code) {
    const uint64_t cap = x.request->limits.max_body_bytes;
    // The recorded reasons come first, because libcurl reports a callback that stopped the
    // transfer only with a general code that doesn't say why.
    if (x.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return http_error(HttpFailure::TooLarge, fmt::format("the body exceeds {} bytes", cap));
    if (x.stopped) return http_error(HttpFailure::Cancelled, "cancelled");
    if (x.source_failed) return http_error(HttpFailure::Body, "the body could not be read");
    if (!x.refused_address.empty())
        return http_error(HttpFailure::Refused, fmt::format("the address {} is not allowed", x.refused_address));
    HttpError error;
    error.summary = curl_easy_strerror(code);
    error.text = x.error[0] != '\0' ? std::string(x.error) : error.summary;
    long os_error = 0;
    curl_easy_getinfo(x.curl, CURLINFO_OS_ERRNO, &os_error);
    // libcurl uses this code for every failed connection; only the system's error number shows
    // that the peer refused. The others count as Transfer.
    if (code == CURLE_COULDNT_CONNECT && os_error == ECONNREFUSED) {
        error.kind = HttpFailure::Refused;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        error.kind = HttpFailure::TimedOut;
    } else {
        error.kind = HttpFailure::Transfer;
    }
    return error;
}

HttpError setup_failure(std::string text, CURLcode code, const std::string& url) {
    HttpError error = http_error(HttpFailure::Setup, std::move(text));
    // Replaces the copy of the text that http_error put here with the library's standard wording
    // for the code.
    error.summary = curl_easy_strerror(code);
    error.url = url;
    return error;
}

}  // namespace

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    // The text is allocated by libcurl, so it is copied and then given back with curl_free.
    std::string out(text);
    curl_free(text);
    return out;
}

}  // namespace

std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves it against that one: path /a/b
    // with the reference c gives /a/c, while an absolute reference replaces everything.
    if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return std::nullopt;
    return url_part(url.get(), CURLUPART_URL);
}

std::optional<std::string> url_host(const std::string& text) {
    UrlHandle url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host) return std::nullopt;
    // "[::1]" has 5 characters; taking 3 from position 1 leaves "::1".
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    return ascii_lower(*host);
}

HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                      std::stop_token stop) {
    // Comes before anything else because the header lines are later handed to libcurl as they are;
    // a line break in one would start a further field.
    if (auto refused = refuse_unsafe_fields(request)) return std::unexpected(std::move(*refused));
    if (const CURLcode ready = library_ready(); ready != CURLE_OK)
        return std::unexpected(setup_failure(curl_easy_strerror(ready), ready, request.url));
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return std::unexpected(setup_failure("curl_easy_init failed", CURLE_FAILED_INIT, request.url));
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!multi) return std::unexpected(setup_failure("curl_multi_init failed", CURLE_FAILED_INIT, request.url));

    Exchange x;
    x.request = &request;
    x.handlers = &handlers;
    x.curl = easy.get();
    std::unique_ptr<curl_slist, ListFree> fields;
    for (const auto& [name, value] : request.headers) {
        curl_slist* longer = curl_slist_append(fields.get(), fmt::format("{}: {}", name, value).c_str());
        if (longer == nullptr)
            return std::unexpected(setup_failure("curl_slist_append failed", CURLE_OUT_OF_MEMORY, request.url));
        // The append answers the head of the list, usually the pointer already held. Without the
        // release, reset would free the list it is about to keep. When the append fails, the old
        // list is still owned and gets freed.
        fields.release();
        fields.reset(longer);
    }
    std::unique_ptr<curl_mime, MimeFree> form;
    if (request.form_file) form.reset(make_form(easy.get(), *request.form_file, x));
    // libcurl keeps pointers to the list, the form and the Exchange, so they stay in this scope
    // until the transfer is over.
    set_request(easy.get(), request, fields.get(), form.get(), x);

    curl_multi_add_handle(multi.get(), easy.get());
    std::optional<CURLcode> result;
    std::optional<HttpError> ended;
    {
        // curl_multi_wakeup may be called from another thread. Leaving the block removes the
        // callback, waiting for one that is running, so none touches the multi handle after it is
        // freed. A stop requested beforehand runs it at once.
        std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
        ended = drive(multi.get(), x, result, stop);
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    // The address belongs to the easy handle, so it is copied while that still exists.
    const std::string url = effective != nullptr ? effective : request.url;
    // When one of drive's rules ended the exchange the transfer is still under way, and this
    // breaks it off.
    curl_multi_remove_handle(multi.get(), easy.get());

    if (!ended && !result) ended = http_error(HttpFailure::Transfer, "transfer ended without a result");
    // The line above made an error of a missing result, so there is one to read here.
    if (!ended && *result != CURLE_OK) ended = transfer_failure(x, *result);
    if (ended) {
        ended->status = status;
        ended->url = url;
        return std::unexpected(std::move(*ended));
    }
    // Any HTTP status counts as success here, a 404 too; judging it is left to the caller.
    return HttpStreamEnd{status, url};
}

}  // namespace kestrun::platform
