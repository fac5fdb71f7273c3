#include "host/http_fetch.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include "platform/http_client.h"
#include "platform/task_pool.h"

namespace kestrun::host {

namespace {

constexpr size_t kBufferLimit = 4 * 1024 * 1024;  // the transfer pauses above this until read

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
    std::stop_source stop;
    std::thread worker;

    ~Transfer() {
        stop.request_stop();
        changed.notify_all();
        if (worker.joinable()) worker.join();
    }

    bool cancelled() const { return stop.stop_requested(); }

    void mark_head_ready_locked() {
        if (head_ready) return;
        head_ready = true;
        changed.notify_all();
    }

    bool on_head(const platform::HttpHead& received) {
        std::lock_guard lock(mutex);
        head.status = received.status;
        head.status_text = received.reason;
        head.headers = received.headers;
        return true;
    }

    bool on_body(std::string_view piece) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return buffered < kBufferLimit || cancelled(); });
        if (cancelled()) return false;  // aborts the transfer
        mark_head_ready_locked();
        chunks.emplace_back(piece);
        buffered += piece.size();
        changed.notify_all();
        return true;
    }

    void run() {
        platform::HttpRequest http;
        http.method = request.method;
        http.url = request.url;
        http.headers = request.headers;
        http.body = request.body;
        http.limits.connect = std::chrono::seconds(30);
        http.follow_redirects = 10;
        http.compression = platform::HttpCompression::Accept;
        platform::HttpStreamHandlers handlers;
        handlers.on_head = [this](const platform::HttpHead& received) { return on_head(received); };
        handlers.on_body = [this](std::string_view piece) { return on_body(piece); };
        auto end = platform::http_stream(http, handlers, stop.get_token());

        std::lock_guard lock(mutex);
        if (const long status = end ? end->status : end.error().status; status != 0) head.status = status;
        head.url = end ? end->url : end.error().url;
        if (!end && !(head_ready && cancelled())) error = cancelled() ? "request cancelled" : end.error().summary;
        finished = true;
        mark_head_ready_locked();
        changed.notify_all();
    }
};

HttpFetches::HttpFetches() = default;

HttpFetches::~HttpFetches() {
    std::map<uint64_t, std::shared_ptr<Transfer>> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(transfers_);
    }
    for (auto& [id, t] : all) t->stop.request_stop();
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
    t->changed.wait(lock, [&] { return t->head_ready || t->cancelled(); });
    if (!t->error.empty() || (t->cancelled() && !t->head_ready)) {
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
    t->changed.wait(lock, [&] { return !t->chunks.empty() || t->finished || t->cancelled(); });
    BodyPart part;
    // Hand back what is buffered in one piece (up to 1 MiB).
    while (!t->chunks.empty() && part.data.size() < 1024 * 1024) {
        part.data += t->chunks.front();
        t->buffered -= t->chunks.front().size();
        t->chunks.pop_front();
    }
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
