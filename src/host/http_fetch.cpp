/*
 * Runs each page request on its own worker thread and passes the answer to the page through a
 * shared buffer. A request is registered with create, started once with send, then drained with
 * read_body until done, and its id stops working after that or after a cancel. The worker goes
 * through run, follow and exchange, while on_head and on_body fill the Transfer that send and
 * read_body wait on. One mutex guards the map of transfers and another the state of each transfer,
 * and the two are not held together.
 */
#include "host/http_fetch.h"

#include <array>
#include <chrono>
#include <fmt/format.h>
#include <stop_token>
#include <thread>

#include "base/ascii.h"
#include "platform/http_client.h"
#include "platform/task_pool.h"

namespace kestrun::host {

namespace {

constexpr size_t kBufferLimit = 4 * 1024 * 1024;  // the transfer pauses above this until read

// "a.b.c.d" → its four numbers.
std::optional<std::array<unsigned, 4>> ipv4_octets(std::string_view text) {
    std::array<unsigned, 4> octets{};
    size_t at = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        const size_t start = at;
        unsigned value = 0;
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
        // An empty group ("1..2.3") or one above 255 is refused. Three digits at most, so value
        // stays within 999 and cannot overflow.
        if (at == start || value > 255) return std::nullopt;
        octets[i] = value;
    }
    if (at != text.size()) return std::nullopt;
    return octets;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// `name` must be given in lower case, since only the header's own name is lowered. The first match
// wins.
std::optional<std::string> header_value(const platform::HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_lower(n) == name) return v;
    return std::nullopt;
}

std::string redirect_origin(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    const auto path = url.find_first_of("/?#", scheme_end + 3);
    return ascii_lower(url.substr(0, path));
}

}  // namespace

// Returns the name as the caller spelled it, so that send can quote it in its error.
std::optional<std::string> forbidden_fetch_header(const std::vector<std::pair<std::string, std::string>>& headers) {
    static constexpr std::string_view kForbidden[] = {"host", "content-length", "connection", "transfer-encoding"};
    for (const auto& [name, value] : headers) {
        const std::string n = ascii_lower(name);
        for (auto f : kForbidden)
            if (n == f) return name;
    }
    return std::nullopt;
}

bool is_forbidden_fetch_address(std::string_view address) {
    const std::string a = ascii_lower(address);
    // Without a colon the text is an IPv4 address or a host name. A name yields no octets and
    // passes here; the address it resolves to is checked through allow_address in follow.
    if (a.find(':') == std::string::npos) {
        auto octets = ipv4_octets(a);
        return octets && (*octets)[0] == 169 && (*octets)[1] == 254;
    }
    if (a == "fd00:ec2::254") return true;  // the cloud metadata service over IPv6
    // An IPv4 address inside IPv6 ("::ffff:169.254.169.254").
    if (const auto dot = a.find('.'); dot != std::string::npos && is_forbidden_fetch_address(a.substr(a.rfind(':') + 1)))
        return true;
    // The first group is zero here, which is outside fe80::/10.
    if (a.starts_with("::")) return false;
    // Reads the first group as hexadecimal and compares its top ten bits. "febf::1" gives 0xfebf,
    // masked to 0xfe80, and matches; "fec0::1" masks to 0xfec0 and does not.
    unsigned first = 0;
    size_t i = 0;
    for (; i < a.size() && i < 4 && ascii_is_xdigit(a[i]); ++i)
        first = first * 16 + static_cast<unsigned>(ascii_is_digit(a[i]) ? a[i] - '0' : a[i] - 'a' + 10);
    return i > 0 && i < a.size() && a[i] == ':' && (first & 0xffc0) == 0xfe80;
}

// State shared by the worker and the callers of send and read_body. The request is filled in
// before the worker starts and is then read without the lock. `changed` serves both directions:
// the worker waits on it for room, the callers for the head or for data.
struct HttpFetches::Transfer {
    FetchRequest request;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool head_ready = false;
    bool finished = false;
    std::string error;
    FetchHead head;
    std::string hop_url;  // the address of the exchange under way
    std::deque<std::string> chunks;
    size_t buffered = 0;
    std::stop_source stop;
    std::thread worker;

    // The worker uses this object through a raw pointer, so it must have left run before the
    // members go. Whoever drops the last shared_ptr therefore blocks here until the thread ends.
    ~Transfer() {
        stop.request_stop();
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }

    bool cancelled() const { return stop.stop_requested(); }

    // The caller holds `mutex`. Later calls do nothing, so each body piece and the end of run can
    // call it.
    void mark_head_ready_locked() {
        if (head_ready) return;
        head_ready = true;
        changed.notify_all();
    }

    // Stores the head without waking send, which goes on waiting until the first body piece or the
    // end of the transfer. A failure before any body can thus still be returned by send.
    bool on_head(const platform::HttpHead& received) {
        std::lock_guard lock(mutex);
        head.status = received.status;
        head.status_text = received.reason;
        head.headers = received.headers;
        head.url = hop_url;
        return true;
    }

    bool on_body(std::string_view piece) {
        std::unique_lock lock(mutex);
        // The limit is tested before the piece is added, so the buffer can pass it by one piece:
        // with one byte of room left, a 16 KiB piece is still taken whole.
        changed.wait(lock, [&] { return buffered < kBufferLimit || cancelled(); });
        if (cancelled()) return false;  // aborts the transfer
        mark_head_ready_locked();
        chunks.emplace_back(piece);
        buffered += piece.size();
        changed.notify_all();
        return true;
    }

    // One exchange; a redirect ends it with `redirect` set instead of handing on its head.
    platform::HttpResult<platform::HttpStreamEnd> exchange(const platform::HttpRequest& http,
                                                            std::optional<std::string>& redirect) {
        platform::HttpStreamHandlers handlers;
        // Returning false stops the exchange before a redirect's body is read. A redirect status
        // without a usable Location goes to the page as an ordinary response.
        handlers.on_head = [this, &redirect](const platform::HttpHead& received) {
            if (is_redirect(received.status)) {
                if (auto location = header_value(received.headers, "location"); location && !location->empty()) {
                    redirect = *location;
                    return false;
                }
            }
            return on_head(received);
        };
        handlers.on_body = [this](std::string_view piece) { return on_body(piece); };
        return platform::http_stream(http, handlers, stop.get_token());
    }

    // The next hop's address, or why there is none.
    Result<std::string> next_hop(const std::string& from, const std::string& location, int hops) const {
        // `hops` counts the redirects already followed: the tenth arrives with 9 and passes, the
        // eleventh with 10 and fails.
        if (hops >= kMaxFetchRedirects) return fail("too many redirects");
        auto next = platform::resolve_url(from, location);
        if (!next) return fail(fmt::format("invalid redirect location: {}", location));
        TRY(check_url_scope(request.scope, *next));
        return *next;
    }

    // Follows the request through its redirects; the last exchange's end, or an error text.
    Result<platform::HttpStreamEnd> follow(std::string& url) {
        platform::HttpRequest http;
        http.method = request.method;
        http.url = request.url;
        http.headers = request.headers;
        http.body = request.body;
        http.limits.connect = std::chrono::seconds(30);
        http.follow_redirects = 0;  // each hop is checked here
        http.compression = platform::HttpCompression::Accept;
        http.allow_address = [](std::string_view address) { return !is_forbidden_fetch_address(address); };
        for (int hops = 0;; ++hops) {
            // Kept up to date for run, which reports this address when the exchange ends without
            // one of its own.
            url = http.url;
            {
                std::lock_guard lock(mutex);
                hop_url = http.url;
            }
            if (auto host = platform::url_host(http.url); host && is_forbidden_fetch_address(*host))
                return fail(fmt::format("the address {} is not allowed", *host));
            std::optional<std::string> redirect;
            auto end = exchange(http, redirect);
            // The exchange's own result cannot tell a redirect from a failure, because stopping it
            // in on_head may end it as an error. `redirect` decides instead.
            if (!redirect || cancelled()) {
                if (end) return *end;
                std::lock_guard lock(mutex);
                // An error may carry a status too; zero leaves the one on_head stored.
                if (const long status = end.error().status; status != 0) head.status = status;
                // Cancelled while the page was reading the body: the end, not an error.
                if (head_ready && cancelled()) return platform::HttpStreamEnd{head.status, url};
                return fail(cancelled() ? "request cancelled" : end.error().summary);
            }
            const long status = end ? end->status : end.error().status;
            const std::string next = TRY(next_hop(http.url, *redirect, hops));
            // As browsers do: a 303, or a POST answered 301/302, goes on as a GET without body.
            if (status == 303 || ((status == 301 || status == 302) && http.method == "POST")) {
                // HEAD stays HEAD after a 303. A PUT answered 302, or a request answered 307 or
                // 308, skips this block and is repeated with its method and body.
                if (http.method != "HEAD") http.method = "GET";
                http.body.reset();
                std::erase_if(http.headers, [](const auto& h) { return ascii_lower(h.first) == "content-type"; });
            }
            // Credentials stay with the origin they were meant for.
            if (redirect_origin(next) != redirect_origin(http.url))
                std::erase_if(http.headers, [](const auto& h) {
                    // The headers are erased from the request itself, so a later hop back to the
                    // first origin does not get them again.
                    const auto n = ascii_lower(h.first);
                    return n == "authorization" || n == "cookie" || n == "proxy-authorization";
                });
            http.url = next;
        }
    }

    // The worker's whole life. Error, `finished` and the head's readiness are set under one lock,
    // so a woken caller sees them together.
    void run() {
        std::string url;
        auto end = follow(url);
        std::lock_guard lock(mutex);
        if (end && end->status != 0) head.status = end->status;
        head.url = end && !end->url.empty() ? end->url : url;
        if (!end) error = end.error();
        finished = true;
        mark_head_ready_locked();
        changed.notify_all();
    }
};

HttpFetches::HttpFetches() = default;

// Asks every transfer to stop before any is joined, so they wind down side by side. The joins
// happen when `all` goes out of scope, with mutex_ already released.
HttpFetches::~HttpFetches() {
    std::map<uint64_t, std::shared_ptr<Transfer>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(transfers_);
    }
    for (auto& [id, t] : all) t->stop.request_stop();
}

// Nothing is sent yet. The entry stays in the map until send fails, read_body reaches the end, or
// cancel removes it.
uint64_t HttpFetches::create(FetchRequest request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    transfers_[id] = std::move(transfer);
    return id;
}

// The returned shared_ptr keeps the transfer alive for its caller even if cancel removes the entry
// meanwhile.
std::shared_ptr<HttpFetches::Transfer> HttpFetches::find(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(id);
    return it == transfers_.end() ? nullptr : it->second;
}

Result<FetchHead> HttpFetches::send(uint64_t id) {
    auto t = find(id);
    if (!t) return fail("invalid request id");
    {
        std::lock_guard lock(t->mutex);
        // A second send would assign to a std::thread that is still joinable, which terminates the
        // process.
        if (t->started) return fail("request already sent");
        t->started = true;
    }
    if (auto header = forbidden_fetch_header(t->request.headers)) {
        cancel(id);
        return fail(fmt::format("forbidden header: {}", *header));
    }
    // The thread gets a raw pointer because a shared_ptr could make it the last owner, and
    // ~Transfer would then try to join its own thread.
    Transfer* raw = t.get();
    t->worker = std::thread([raw] { raw->run(); });
    platform::BlockingSection blocking;
    std::unique_lock lock(t->mutex);
    t->changed.wait(lock, [&] { return t->head_ready || t->cancelled(); });
    if (!t->error.empty() || (t->cancelled() && !t->head_ready)) {
        std::string error = t->error.empty() ? "request cancelled" : t->error;
        // Released first because cancel takes mutex_. The local `t` still keeps the transfer alive
        // through that call.
        lock.unlock();
        cancel(id);
        return fail(error);
    }
    return t->head;
}

Result<BodyPart> HttpFetches::read_body(uint64_t id) {
    auto t = find(id);
    if (!t) return fail("invalid request id");
    platform::BlockingSection blocking;
    std::unique_lock lock(t->mutex);
    if (!t->started) return fail("request not sent");
    // Buffered data, the end or a cancel each end the wait; an empty body wakes it through
    // `finished`.
    t->changed.wait(lock, [&] { return !t->chunks.empty() || t->finished || t->cancelled(); });
    BodyPart part;
    // Hand back what is buffered in one piece (up to 1 MiB).
    while (!t->chunks.empty() && part.data.size() < 1024 * 1024) {
        // Pieces are taken whole, so a part can pass 1 MiB by up to one piece.
        part.data += t->chunks.front();
        t->buffered -= t->chunks.front().size();
        t->chunks.pop_front();
    }
    // Room was freed, so a worker paused in on_body can go on.
    t->changed.notify_all();
    if (part.data.empty() && t->cancelled()) return fail("request cancelled");
    if (t->chunks.empty() && t->finished) {
        if (!t->error.empty() && part.data.empty()) {
            std::string error = t->error;
            lock.unlock();
            cancel(id);
            return fail(error);
        }
        part.done = true;
        lock.unlock();
        cancel(id);  // forget the finished transfer
    }
    return part;
}

// An unknown or already removed id is ignored, so it may be called repeatedly. The entry leaves
// the map under mutex_, but the join happens after that lock is released, when the last holder
// lets go; other fetches are not held up by it.
void HttpFetches::cancel(uint64_t id) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        t = std::move(it->second);
        transfers_.erase(it);
    }
    t->stop.request_stop();
    t->changed.notify_all();
}

}  // namespace kestrun::host
