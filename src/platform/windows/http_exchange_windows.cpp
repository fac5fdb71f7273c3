/*
 * Carries out one HTTP request over asynchronous WinHTTP while the calling thread waits in short
 * slices. Each step is started by a WinHTTP call and then awaited: on_status() records the
 * completion in the shared Progress under its mutex, and await() picks it up there. Between slices
 * the waiting thread checks the stop request and the time and speed limits. send() comes first,
 * opening the handles, sending the body and reading the head; read() then yields the body piece by
 * piece until an empty one. Closing the request handle ends the exchange and lets the callback
 * drop its reference to Progress.
 */
#include "platform/windows/http_exchange.h"

#include <ws2tcpip.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/http_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrun::platform::windows {

namespace {

using std::chrono::milliseconds;

// About the longest a stop request or a passed limit goes unnoticed while a step is open.
constexpr milliseconds kLongestWait{100};
// Five minutes, used when the request sets no connect limit.
constexpr DWORD kDefaultConnectMs = 300000;

#ifndef WINHTTP_OPTION_DECOMPRESSION
// For SDK headers that lack the option; the flag is taken to be missing whenever the option is.
#define WINHTTP_OPTION_DECOMPRESSION 118
#define WINHTTP_DECOMPRESSION_FLAG_ALL 3
#endif

// libcurl's words for the same classes of failure, so that callers word them alike on
// both systems.
std::string summary_of(DWORD code) {
    // A code not listed shares the words for a broken connection; winhttp_text() still carries its
    // number.
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT: return "Couldn't connect to server";
        case ERROR_WINHTTP_TIMEOUT: return "Timeout was reached";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "Couldn't resolve host name";
        case ERROR_WINHTTP_SECURE_FAILURE: return "SSL connect error";
        case ERROR_WINHTTP_CONNECTION_ERROR: return "Failure when receiving data from the peer";
        default: return "Failure when receiving data from the peer";
    }
}

// WinHTTP's own message for its codes, else the system's.
std::string winhttp_text(DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores the address of its own buffer in `text`, hence the
    // odd cast and the LocalFree below. IGNORE_INSERTS keeps a "%1" in a message from reading
    // arguments that are not passed.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                          reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring words = length > 0 && text != nullptr ? std::wstring(text, length) : std::wstring();
    if (text != nullptr) ::LocalFree(text);
    while (!words.empty() && (words.back() == L'\r' || words.back() == L'\n' || words.back() == L' ')) words.pop_back();
    if (words.empty()) return windows::error_text(code);
    return fmt::format("{} (os error {})", to_utf8(words), code);
}

// Called by WinHTTP, often on its own threads. `context` is the heap-held shared_ptr that send()
// made. Notices that only show progress return early; those that complete or fail a step fall
// through to the end, where the waiting thread is woken.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* holder = reinterpret_cast<std::shared_ptr<Progress>*>(context);
    if (holder == nullptr) return;  // the session's and the connection's own notices
    // Comes before the lock: this may be the last reference, and deleting it with the lock held
    // would destroy a locked mutex.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        delete holder;  // the request's last notice
        return;
    }
    Progress* p = holder->get();
    std::lock_guard lock(p->mutex);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
            // The rule is asked with the mutex held. The destructor clears `request` under the
            // same mutex, so it cannot let go of the request in the middle of this call.
            if (p->request != nullptr && p->request->allow_address && info != nullptr) {
                auto address = to_utf8(static_cast<const wchar_t*>(info));
                // An IPv6 address may come in brackets: "[::1]" has 5 characters, and substr(1, 3)
                // leaves "::1", the form checked_address() passes to the same rule.
                if (address.starts_with('[') && address.ends_with(']')) address = address.substr(1, address.size() - 2);
                if (!p->request->allow_address(address)) p->refused_address = address;
            }
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
            if (info != nullptr) p->moved(*static_cast<const DWORD*>(info));
            return;
        // Zero bytes: the idle clock starts again, but nothing is added to the low-speed window.
        case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED: p->moved(0); return;
        // For this notice `length` is the number of bytes read, and 0 marks the end of the body.
        // read() adds the count to the speed window.
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: p->read = length; break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            if (info != nullptr) p->moved(*static_cast<const DWORD*>(info));
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: p->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError; break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: break;
        default: return;
    }
    // `done` carries the result and the event only cuts the wait short, so `done` is set first.
    p->done = true;
    ::SetEvent(p->signal.get());
}

std::optional<std::string> env_value(const char* name) { return env(name); }

// The proxy from the environment, as libcurl reads it: the scheme's own variable, else
// all_proxy; no_proxy lists the hosts that go direct.
std::optional<std::string> proxy_for(const HttpRequest& request, const UrlParts& url) {
    if (request.proxy == HttpProxy::Never) return std::nullopt;
    const bool https = url.scheme == "https";
    // The first name with a value wins, so the scheme's own variable goes before the general one.
    // For http the lower-case name stands in both places.
    for (const char* name : {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "http_proxy", "all_proxy",
                             "ALL_PROXY"}) {
        // A variable set to nothing counts as unset, and the search goes on.
        if (auto value = env_value(name); value && !value->empty()) return value;
    }
    return std::nullopt;
}

// Each address the host resolves to must be allowed; the first is the one to use.
std::expected<std::string, HttpError> checked_address(const HttpRequest& request, const std::string& host,
                                                      uint16_t port) {
    // The zeroed family asks for IPv4 and IPv6 alike; the socket type keeps an address from being
    // listed once per protocol.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        auto error = http_error(HttpFailure::Transfer, fmt::format("Could not resolve host: {}", host));
        // The summary that summary_of() gives for ERROR_WINHTTP_NAME_NOT_RESOLVED, so both ways of
        // looking up a name fail in the same words.
        error.summary = "Couldn't resolve host name";
        return std::unexpected(error);
    }
    std::string first;
    std::optional<std::string> refused;
    // One refused address fails the whole host: if a name resolves to a public address and a
    // loopback one that the rule forbids, neither is used, whichever comes first.
    for (auto* a = found; a != nullptr && !refused; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
        if (!request.allow_address(text)) refused = text;
        if (first.empty()) first = text;
    }
    ::freeaddrinfo(found);
    if (refused)
        return std::unexpected(http_error(HttpFailure::Refused, fmt::format("the address {} is not allowed", *refused)));
    return first;
}

}  // namespace

// Called with `mutex` held, as the callback and the waiting thread both change these fields.
void Progress::moved(uint64_t bytes) {
    window_bytes += bytes;
    last_moved = Clock::now();
}

WinHttpExchange::WinHttpExchange(const HttpRequest& request, Rules& rules) : request_(request), rules_(rules) {
    // An auto-reset event, not set at first: the wait that sees it also clears it, ready for the
    // next step.
    progress_->signal.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    progress_->request = &request;
}

// Closes from the inside out: request, connection, session. Closing the request brings the
// HANDLE_CLOSING notice, on which on_status() deletes its reference.
WinHttpExchange::~WinHttpExchange() {
    if (handle_ != nullptr) {
        // From here on the callback must not ask the request's rules: they go with us.
        {
            // Released before the handle is closed, because WinHTTP may call on_status() from
            // within WinHttpCloseHandle, and that would wait for a mutex this thread holds.
            std::lock_guard lock(progress_->mutex);
            progress_->request = nullptr;
        }
        ::WinHttpCloseHandle(handle_);
    }
    if (connection_ != nullptr) ::WinHttpCloseHandle(connection_);
    if (session_ != nullptr) ::WinHttpCloseHandle(session_);
}

// A refused address goes before the code, since it tells the caller more than the failure that
// followed. This must not lock the mutex itself: await() calls it with the lock held.
HttpError WinHttpExchange::step_failure(DWORD code) const {
    if (!progress_->refused_address.empty())
        return http_error(HttpFailure::Refused, fmt::format("the address {} is not allowed", progress_->refused_address));
    HttpError error;
    error.text = winhttp_text(code);
    error.summary = summary_of(code);
    error.kind = code == ERROR_WINHTTP_CANNOT_CONNECT ? HttpFailure::Refused
                 : code == ERROR_WINHTTP_TIMEOUT      ? HttpFailure::TimedOut
                                                      : HttpFailure::Transfer;
    return error;
}

std::optional<HttpError> WinHttpExchange::open(const UrlParts& url) {
    auto proxy = proxy_for(request_, url);
    std::string host = url.host;
    if (request_.allow_address) {
        if (proxy) {
            auto proxy_url = split_url(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
            if (!proxy_url) return http_error(HttpFailure::Transfer, fmt::format("bad proxy {}", *proxy));
            auto checked = checked_address(request_, proxy_url->host, proxy_url->port);
            if (!checked) return checked.error();
        } else {
            auto checked = checked_address(request_, url.host, url.port);
            if (!checked) return checked.error();
            // Plain HTTP connects to the address checked; a TLS peer must be asked by its
            // name, and its address is checked again as WinHTTP connects.
            if (url.scheme == "http") host = *checked;
        }
    }
    const auto proxy_name = proxy ? to_wide(*proxy) : std::wstring();
    const auto bypass = to_wide(env_value("no_proxy").value_or(env_value("NO_PROXY").value_or("")));
    // WINHTTP_FLAG_ASYNC makes the steps started under this session report through on_status(),
    // which await() relies on.
    session_ = ::WinHttpOpen(nullptr, proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                             proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME,
                             proxy && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (session_ == nullptr) return http_error(HttpFailure::Setup, winhttp_text(::GetLastError()));
    // Only connecting gets a limit from WinHTTP. The zeros below switch off its own limits for
    // resolving, sending and receiving, which leaves those to rule_broken().
    const int connect_ms = request_.limits.connect.count() > 0 ? static_cast<int>(request_.limits.connect.count())
                                                               : static_cast<int>(kDefaultConnectMs);
    ::WinHttpSetTimeouts(session_, 0, connect_ms, 0, 0);
    ::WinHttpSetStatusCallback(session_, on_status, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    const auto wide_host = to_wide(host);
    connection_ = ::WinHttpConnect(session_, wide_host.c_str(), url.port, 0);
    if (connection_ == nullptr) return http_error(HttpFailure::Setup, winhttp_text(::GetLastError()));
    return std::nullopt;
}

// Called by await() with the mutex held, as it reads and resets counters that the callback
// changes. The order decides which error is told when several apply: a stop first, then a refused
// address, then the limits.
std::optional<HttpError> WinHttpExchange::rule_broken() {
    const auto& limits = request_.limits;
    const auto now = Clock::now();
    if (rules_.stop.stop_requested()) return http_error(HttpFailure::Cancelled, "cancelled");
    if (!progress_->refused_address.empty())
        return http_error(HttpFailure::Refused, fmt::format("the address {} is not allowed", progress_->refused_address));
    // Counted from `rules_.started`, which outlives this exchange, so a chain of redirects shares
    // one allowance.
    if (limits.total.count() > 0 && now - rules_.started > limits.total) {
        auto error = http_error(HttpFailure::TimedOut,
                                  fmt::format("Operation timed out after {} milliseconds", limits.total.count()));
        error.summary = "Timeout was reached";
        return error;
    }
    // While the head limit runs, the idle limit rests: with head 30 s and idle 5 s, a server
    // silent for 10 s is still waited for. Without a head limit the idle limit holds from the
    // start.
    const bool waiting_for_head = limits.head.count() > 0 && !rules_.status_seen;
    if (waiting_for_head && now - rules_.started > limits.head)
        return http_error(HttpFailure::NoHead, fmt::format("no response within {}ms", limits.head.count()));
    if (limits.idle.count() > 0 && !waiting_for_head && now - progress_->last_moved > limits.idle)
        return http_error(HttpFailure::Idle, fmt::format("no data received for {}ms", limits.idle.count()));
    // Windows follow one another and do not slide. With 1000 bytes per 10 s, 900 bytes at the end
    // of a window fail; 1000 pass, and the count starts again at zero.
    if (limits.low_speed_bytes != 0 && now - rules_.window_start >= limits.low_speed_window) {
        if (progress_->window_bytes < limits.low_speed_bytes) {
            return http_error(HttpFailure::TooSlow,
                                fmt::format("Operation too slow: less than {} bytes received within {}ms",
                                            limits.low_speed_bytes, limits.low_speed_window.count()));
        }
        rules_.window_start = now;
        progress_->window_bytes = 0;
    }
    return std::nullopt;
}

// Waits for the one step just started, so a second must not be started before this returns. The
// mutex is free during the wait, or the callback could not report. Signal and timeout lead to the
// same look at `done`.
std::optional<HttpError> WinHttpExchange::await() {
    for (;;) {
        ::WaitForSingleObject(progress_->signal.get(), static_cast<DWORD>(kLongestWait.count()));
        std::lock_guard lock(progress_->mutex);
        // A step that has completed is taken as it is, however late this thread looks at it:
        // the limits judge only the wait for a step still open.
        if (progress_->done) {
            // Both `done` and `error` are cleared as they are taken, or the next step would seem
            // finished at once with this one's result.
            progress_->done = false;
            if (progress_->error != 0) return step_failure(std::exchange(progress_->error, 0));
            return std::nullopt;
        }
        if (auto broken = rule_broken()) return broken;
    }
}

std::optional<HttpError> WinHttpExchange::write(std::string_view bytes) {
    {
        std::lock_guard lock(progress_->mutex);
        // WinHTTP reads the piece until the write completes. If await() gives up early, the
        // caller's buffer may go, while this copy lives on through the callback's reference.
        progress_->piece.assign(bytes);
    }
    // The count pointer must be null on an asynchronous handle; the number written comes with the
    // notice.
    if (!::WinHttpWriteData(handle_, progress_->piece.data(), static_cast<DWORD>(progress_->piece.size()), nullptr))
        return step_failure(::GetLastError());
    return await();
}

// The source's bytes in pieces of at most 64 KiB, each written before the next is read.
std::optional<HttpError> WinHttpExchange::write_source(const HttpBodySource& source) {
    std::string buffer(64 * 1024, '\0');
    uint64_t left = source.size;
    while (left > 0) {
        // A source of 150000 bytes goes out as 65536, 65536 and 18928 if each read fills its
        // piece; a shorter read only means more rounds.
        const auto want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        auto given = source.read(std::span<char>(buffer.data(), want));
        // Zero before `left` runs out means the source is shorter than the size already announced
        // to the server, so the request cannot be completed. A count above `want` would reach past
        // the buffer.
        if (!given || *given == 0 || *given > want) return http_error(HttpFailure::Body, "the body could not be read");
        if (auto failed = write(std::string_view(buffer.data(), *given))) return failed;
        left -= *given;
    }
    return std::nullopt;
}

std::optional<HttpError> WinHttpExchange::send(const std::string& method, const UrlParts& url, const std::string& body,
                                               const std::string& content_type, const HttpBodySource* source,
                                               const std::string& tail) {
    if (auto failed = open(url)) return failed;
    const auto verb = to_wide(method);
    const auto target = to_wide(url.target);
    handle_ = ::WinHttpOpenRequest(connection_, verb.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (handle_ == nullptr) return http_error(HttpFailure::Setup, winhttp_text(::GetLastError()));
    // A reference of the callback's own, on the heap because WinHTTP carries just one
    // pointer-sized value. Once the option is set, on_status() deletes it; if setting fails, the
    // callback is not given it and it is deleted here.
    auto* holder = new std::shared_ptr<Progress>(progress_);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(holder);
    if (!::WinHttpSetOption(handle_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        delete holder;
        return http_error(HttpFailure::Setup, winhttp_text(::GetLastError()));
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;  // redirects are followed by the caller
    ::WinHttpSetOption(handle_, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    if (request_.compression == HttpCompression::Accept) {
        // WinHTTP then asks for compressed answers itself, and read() gives the decoded bytes.
        DWORD all = WINHTTP_DECOMPRESSION_FLAG_ALL;
        ::WinHttpSetOption(handle_, WINHTTP_OPTION_DECOMPRESSION, &all, sizeof all);
    }
    std::wstring fields;
    auto has = [&](std::string_view name) {
        // _stricmp needs a terminated string; `name` is one because the calls below pass literals.
        return std::ranges::any_of(request_.headers, [&](const auto& f) { return _stricmp(f.first.c_str(), name.data()) == 0; });
    };
    const bool default_port = url.port == (url.scheme == "https" ? 443 : 80);
    const auto host_text = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // Written out because the connection may have been opened to a checked address instead of the
    // name. Port 8443 on https gives "example.com:8443", port 443 just "example.com"; an IPv6 host
    // is put in brackets.
    if (!has("host")) fields += to_wide(fmt::format("Host: {}\r\n", default_port ? host_text : fmt::format("{}:{}", host_text, url.port)));
    if (!has("accept")) fields += L"Accept: */*\r\n";
    if (!content_type.empty() && !has("content-type")) fields += to_wide(fmt::format("Content-Type: {}\r\n", content_type));
    for (const auto& [name, value] : request_.headers)
        if (!value.empty()) fields += to_wide(fmt::format("{}: {}\r\n", name, value));
    if (!fields.empty())
        ::WinHttpAddRequestHeaders(handle_, fields.c_str(), static_cast<DWORD>(fields.size()),
                                   WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    // A header with an empty value asks for its removal: "Name:" with the REPLACE flag alone takes
    // the field out. This runs after the additions, so fields added above can go too.
    for (const auto& [name, value] : request_.headers) {
        if (!value.empty()) continue;
        const auto removal = to_wide(name + ":");
        ::WinHttpAddRequestHeaders(handle_, removal.c_str(), static_cast<DWORD>(removal.size()), WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    auto& sent = progress_->body;
    sent = body;
    // A streamed body: the head goes with the request, the rest by WinHttpWriteData.
    const uint64_t total = sent.size() + (source != nullptr ? source->size + tail.size() : 0);
    // WinHTTP takes the total as a 32-bit number, so a larger one would wrap in the cast below. A
    // body of 200, a source of 1000000 and a tail of 50 announce 1000250.
    if (total > 0xFFFFFFFFull) return http_error(HttpFailure::Body, "the body is too large to send");
    if (!::WinHttpSendRequest(handle_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, sent.empty() ? nullptr : sent.data(),
                              static_cast<DWORD>(sent.size()), static_cast<DWORD>(total), context)) {
        return step_failure(::GetLastError());
    }
    // Body pieces may be written only once the send has completed.
    if (auto failed = await()) return failed;
    if (source != nullptr) {
        if (auto failed = write_source(*source)) return failed;
        if (!tail.empty())
            if (auto failed = write(tail)) return failed;
    }
    // Asked for only after the announced body has been written in full; its completion is the
    // notice that the headers are available, which read_head() needs.
    if (!::WinHttpReceiveResponse(handle_, nullptr)) return step_failure(::GetLastError());
    if (auto failed = await()) return failed;
    read_head();
    return std::nullopt;
}

void WinHttpExchange::read_head() {
    // Ends the head limit; from now on the idle limit applies.
    rules_.status_seen = true;
    DWORD status = 0, size = sizeof status;
    ::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                          &status, &size, WINHTTP_NO_HEADER_INDEX);
    head_.status = static_cast<long>(status);
    // The first call has no buffer and only reports the size needed, in bytes: 400 bytes make 200
    // UTF-16 units.
    size = 0;
    ::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                          WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(size / sizeof(wchar_t), L'\0');
    // If this fails, the head keeps its status but has no reason and no headers.
    if (!::WinHttpQueryHeaders(handle_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                               WINHTTP_NO_HEADER_INDEX)) {
        return;
    }
    // On success `size` no longer counts the terminator, so this cuts it off.
    raw.resize(size / sizeof(wchar_t));
    const auto text = to_utf8(raw);
    auto trimmed = [](std::string_view s) {
        while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return std::string(s);
    };
    size_t start = 0;
    bool status_line = true;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (status_line) {
            status_line = false;
            // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, so the reason starts at 13:
            // "Not Found". Without a second blank it is left empty.
            const auto first = line.find(' ');
            const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second != std::string_view::npos) head_.reason = trimmed(line.substr(second + 1));
            continue;
        }
        // Split at the first colon, so a value such as a URL keeps its own. Lines without one,
        // like the blank line at the end, are passed over; repeated names stay separate entries in
        // their order.
        if (const auto colon = line.find(':'); colon != std::string_view::npos)
            head_.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
}

// The view points into `buffer_`, so it holds only until the next read() or the end of this
// object.
std::expected<std::string_view, HttpError> WinHttpExchange::read() {
    if (!::WinHttpReadData(handle_, buffer_, sizeof buffer_, nullptr)) return std::unexpected(step_failure(::GetLastError()));
    if (auto failed = await()) return std::unexpected(*failed);
    DWORD got = 0;
    {
        std::lock_guard lock(progress_->mutex);
        got = progress_->read;
        // Counted here, so that received bytes restart the idle clock and add to the low-speed
        // window.
        progress_->moved(got);
    }
    return std::string_view(buffer_, got);
}

}  // namespace kestrun::platform::windows
