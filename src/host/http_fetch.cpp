#include "host/http_fetch.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <thread>

#include "platform/task_pool.h"

namespace kestrun::host {

namespace {

constexpr size_t kBufferLimit = 4 * 1024 * 1024;  // the transfer pauses above this until read

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t start = 0;
    while (start < s.size() && s[start] == ' ') ++start;
    return s.substr(start);
}

}  // namespace

struct HttpFetches::Transfer {
    FetchRequest request;
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool head_ready = false;
    bool finished = false;
    std::string error;
    FetchHead head;
    std::deque<std::string> chunks;
    size_t buffered = 0;
    std::atomic<bool> cancelled{false};
    std::thread worker;

    ~Transfer() {
        cancelled = true;
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }

    void mark_head_ready_locked() {
        if (head_ready) return;
        head_ready = true;
        changed.notify_all();
    }

    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string line = trim(std::string(data, size * count));
        std::lock_guard lock(t->mutex);
        if (line.starts_with("HTTP/")) {
            t->head.headers.clear();
            auto first = line.find(' ');
            auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
            t->head.status_text = second == std::string::npos ? "" : line.substr(second + 1);
            if (first != std::string::npos) t->head.status = std::atol(line.c_str() + first + 1);
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            t->head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        }
        return size * count;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::unique_lock lock(t->mutex);
        t->changed.wait(lock, [&] { return t->buffered < kBufferLimit || t->cancelled; });
        if (t->cancelled) return 0;  // aborts the transfer
        t->mark_head_ready_locked();
        t->chunks.emplace_back(data, size * count);
        t->buffered += size * count;
        t->changed.notify_all();
        return size * count;
    }

    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->cancelled ? 1 : 0;
    }

    void run() {
        CURL* curl = curl_easy_init();
        curl_slist* list = nullptr;
        CURLcode code = CURLE_FAILED_INIT;
        long status = 0;
        char* effective = nullptr;
        if (curl) {
            curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
            for (const auto& [name, value] : request.headers)
                list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
            if (request.body) {
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            }
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            code = curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        }
        std::lock_guard lock(mutex);
        if (status != 0) head.status = status;
        head.url = effective ? effective : request.url;
        if (code != CURLE_OK && !(head_ready && cancelled))
            error = cancelled ? "request cancelled" : curl_easy_strerror(code);
        finished = true;
        mark_head_ready_locked();
        changed.notify_all();
        if (list) curl_slist_free_all(list);
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpFetches::HttpFetches() { curl_global_init(CURL_GLOBAL_DEFAULT); }

HttpFetches::~HttpFetches() {
    std::map<uint64_t, std::shared_ptr<Transfer>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(transfers_);
    }
    for (auto& [id, t] : all) t->cancelled = true;
}

uint64_t HttpFetches::create(FetchRequest request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    std::lock_guard lock(mutex_);
    uint64_t id = next_id_++;
    transfers_[id] = std::move(transfer);
    return id;
}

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
        if (t->started) return fail("request already sent");
        t->started = true;
    }
    Transfer* raw = t.get();
    t->worker = std::thread([raw] { raw->run(); });
    platform::BlockingSection blocking;
    std::unique_lock lock(t->mutex);
    t->changed.wait(lock, [&] { return t->head_ready || t->cancelled; });
    if (!t->error.empty() || (t->cancelled && !t->head_ready)) {
        std::string error = t->error.empty() ? "request cancelled" : t->error;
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
    t->changed.wait(lock, [&] { return !t->chunks.empty() || t->finished || t->cancelled; });
    BodyPart part;
    // Hand back what is buffered in one piece (up to 1 MiB).
    while (!t->chunks.empty() && part.data.size() < 1024 * 1024) {
        part.data += t->chunks.front();
        t->buffered -= t->chunks.front().size();
        t->chunks.pop_front();
    }
    t->changed.notify_all();
    if (part.data.empty() && t->cancelled) return fail("request cancelled");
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

void HttpFetches::cancel(uint64_t id) {
    std::shared_ptr<Transfer> t;
    {
        std::lock_guard lock(mutex_);
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        t = std::move(it->second);
        transfers_.erase(it);
    }
    t->cancelled = true;
    t->changed.notify_all();
}

}  // namespace kestrun::host
