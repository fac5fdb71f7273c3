#include "install/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "platform/task_pool.h"
#include "shell/settings.h"

namespace kestrun {

namespace {

using Clock = std::chrono::steady_clock;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

uint64_t setting_number(std::string_view name) {
    const auto text = settings::get(name);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::stoull(settings::default_value(name));
    }
    return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// What one transfer has seen so far; the callbacks write it, the loop reads it.
struct Transfer {
    const DownloadSink* sink = nullptr;
    CURL* curl = nullptr;
    std::optional<uint64_t> length;  // Content-Length of the current head block
    bool head_done = false;          // a final 2xx head has arrived
    long bad_status = 0;             // a final head outside 2xx
    std::optional<std::string> local_error;
    uint64_t window_bytes = 0;
};

size_t on_header(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->window_bytes += n;
    std::string_view line(buffer, n);
    if (line.starts_with("HTTP/")) {
        t->length.reset();  // a new head block (a redirect or an interim answer came first)
        return n;
    }
    if (starts_with_nocase(line, "content-length:")) {
        auto value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        uint64_t parsed = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (ec == std::errc() && end != value.data()) t->length = parsed;
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;

    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || (status >= 300 && status < 400)) return n;  // interim or redirect
    if (!is_success(status)) {
        t->bad_status = status;
        return 0;  // ends the transfer; the body of an error answer is of no use
    }
    t->head_done = true;
    if (auto accepted = t->sink->on_head(t->length); !accepted) {
        t->local_error = accepted.error();
        return 0;
    }
    return n;
}

size_t on_body(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->window_bytes += n;
    if (!t->head_done) return n;  // the body of a redirect
    if (auto written = t->sink->on_chunk(std::string_view(buffer, n)); !written) {
        t->local_error = written.error();
        return 0;
    }
    return n;
}

}  // namespace

DownloadLimits DownloadLimits::from_settings() {
    DownloadLimits limits;
    limits.connect_timeout = std::chrono::milliseconds(setting_number("NODE_DOWNLOAD_CONNECT_TIMEOUT_MS"));
    limits.low_speed_bytes = setting_number("NODE_DOWNLOAD_LOW_SPEED_BYTES");
    limits.low_speed_window = std::chrono::milliseconds(setting_number("NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS"));
    return limits;
}

std::expected<void, DownloadError> stream_download(const std::string& url, const DownloadLimits& limits,
                                                   const DownloadSink& sink) {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!curl || !multi) return std::unexpected(DownloadError{DownloadStage::Request, "cannot create an HTTP handle"});

    Transfer t;
    t.sink = &sink;
    t.curl = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_multi_add_handle(multi.get(), c);

    // The low-speed rule, checked in windows of fixed length: curl's own rule counts
    // whole seconds, ours follows the configured window.
    bool stalled = false;
    std::optional<std::string> multi_error;
    {
        platform::BlockingSection blocking;
        auto window_start = Clock::now();
        int running = 1;
        while (true) {
            if (auto mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
                multi_error = curl_multi_strerror(mc);
                break;
            }
            if (running == 0) break;
            const auto now = Clock::now();
            if (now - window_start >= limits.low_speed_window) {
                if (t.window_bytes < limits.low_speed_bytes) {
                    stalled = true;
                    break;
                }
                window_start = now;
                t.window_bytes = 0;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limits.low_speed_window - (now - window_start));
            const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 1, 100));
            curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
        }
    }

    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
            finished = true;
        }
    }
    curl_multi_remove_handle(multi.get(), c);

    const auto stage = t.head_done ? DownloadStage::Body : DownloadStage::Request;
    if (t.local_error) return std::unexpected(DownloadError{DownloadStage::Local, *t.local_error});
    if (t.bad_status != 0) return std::unexpected(DownloadError{DownloadStage::Status, "", t.bad_status});
    if (stalled) {
        return std::unexpected(DownloadError{
            stage, fmt::format("Operation too slow: less than {} bytes received within {}ms", limits.low_speed_bytes,
                               limits.low_speed_window.count())});
    }
    if (multi_error) return std::unexpected(DownloadError{stage, *multi_error});
    if (!finished) return std::unexpected(DownloadError{stage, "transfer ended without a result"});
    if (code != CURLE_OK) {
        return std::unexpected(
            DownloadError{stage, error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)});
    }
    if (!t.head_done) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return std::unexpected(DownloadError{DownloadStage::Status, "", status});
    }
    return {};
}

Result<long> http_head(const std::string& url, std::chrono::milliseconds timeout) {
    init_curl_once();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return fail("cannot create an HTTP handle");
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    CURLcode code;
    {
        platform::BlockingSection blocking;
        code = curl_easy_perform(c);
    }
    if (code != CURLE_OK) return fail(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace kestrun
