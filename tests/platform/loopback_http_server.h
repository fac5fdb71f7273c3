#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests on every system: one
// thread per connection, one request per connection, answers written by the test's routes
// as raw bytes. A route that stalls holds until the test releases it (at its end, or when
// it chooses), never on a timer; the server tells the test when a route has reached a
// state ("stall-body: holding"), so a test waits for events, not for time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "support/loopback_listener.h"

namespace kestrun::testing {

struct SeenRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

    // Every value of the field `name` (any case), in order.
    std::vector<std::string> values(std::string_view name) const {
        std::vector<std::string> found;
        for (const auto& [field, value] : headers)
            if (std::ranges::equal(field, name, [](char a, char b) { return ascii_lower_char(a) == ascii_lower_char(b); }))
                found.push_back(value);
        return found;
    }
    std::optional<std::string> header(std::string_view name) const {
        auto found = values(name);
        return found.empty() ? std::nullopt : std::optional(found.front());
    }
};

class LoopbackHttpServer {
public:
    // What a route answers through: its request, the raw bytes it sends, the holds.
    class Exchange {
    public:
        const SeenRequest& request;
        // Sends raw bytes; false once the client is gone.
        bool send(std::string_view bytes) { return connection_.send(bytes); }
        // Tells the test that the route reached `state`, then waits until the test releases.
        void hold(const std::string& state) {
            server_.reach(state);
            server_.wait_for_release();
        }
        // Tells the test that the route reached `state`.
        void reach(const std::string& state) { server_.reach(state); }

    private:
        friend class LoopbackHttpServer;
        Exchange(const SeenRequest& r, LoopbackConnection& c, LoopbackHttpServer& s)
            : request(r), connection_(c), server_(s) {}
        LoopbackConnection& connection_;
        LoopbackHttpServer& server_;
    };
    using Route = std::function<void(Exchange&)>;

    LoopbackHttpServer() {
        auto listener = LoopbackListener::open();
        if (!listener) return;
        listener_ = std::move(*listener);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~LoopbackHttpServer() {
        release();
        if (listener_) listener_->stop();
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(mutex_);
            connections.swap(connections_);
        }
        for (auto& t : connections) t.join();
    }

    bool listening() const { return listener_.has_value(); }
    uint16_t port() const { return listener_ ? listener_->port() : 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

    // Routes by exact path; a route named "/prefix/*" takes every path below the prefix.
    void route(const std::string& path, Route answer) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(answer);
    }
    std::optional<SeenRequest> last_request() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    int requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits until a route has reached `state` (up to a minute, a bound for a broken test,
    // never the expected wait); false when it never did.
    bool wait_until_reached(const std::string& state) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return reached_.contains(state); });
    }
    // Lets every held route go on, now and from now on.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // A whole answer with a length and "Connection: close".
    static std::string answer(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_fields = "") {
        return head(status, reason, "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra_fields) + body;
    }
    // The head of an answer, its fields given whole ("Name: value\r\n" each).
    static std::string head(int status, const std::string& reason, const std::string& fields) {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n" + fields + "\r\n";
    }
    // One piece of a chunked body; the empty piece ends it.
    static std::string chunk(std::string_view piece) {
        char size[20];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        return std::string(size) + std::string(piece) + "\r\n" + (piece.empty() ? "\r\n" : "");
    }

private:
    void reach(const std::string& state) {
        {
            std::lock_guard lock(mutex_);
            reached_.insert(state);
        }
        changed_.notify_all();
    }
    void wait_for_release() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
    }

    void accept_all() {
        for (;;) {
            auto connection = listener_->accept();
            if (!connection) return;
            std::lock_guard lock(mutex_);
            connections_.emplace_back(
                [this, c = std::make_shared<LoopbackConnection>(std::move(*connection))] { serve(*c); });
        }
    }

    Route route_for(const std::string& path) {
        if (auto it = routes_.find(path); it != routes_.end()) return it->second;
        for (const auto& [name, route] : routes_)
            if (name.ends_with("/*") && path.starts_with(name.substr(0, name.size() - 1))) return route;
        return nullptr;
    }

    void serve(LoopbackConnection& connection) {
        std::string received;
        size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const auto piece = connection.receive();
            if (piece.empty()) return;
            received += piece;
            head_end = received.find("\r\n\r\n");
        }
        SeenRequest request = parse_head(received.substr(0, head_end));
        const size_t length = std::stoul(request.header("content-length").value_or("0"));
        if (request.header("expect") == "100-continue") connection.send("HTTP/1.1 100 Continue\r\n\r\n");
        request.body = received.substr(head_end + 4);
        while (request.body.size() < length) {
            const auto piece = connection.receive();
            if (piece.empty()) break;
            request.body += piece;
        }
        Route route;
        {
            std::lock_guard lock(mutex_);
            last_ = request;
            ++requests_;
            route = route_for(request.path);
        }
        Exchange exchange(request, connection, *this);
        if (route) {
            route(exchange);
        } else {
            exchange.send(answer(404, "Not Found", ""));
        }
        // Our side is done: the client reads the end, then closes its own.
        connection.finish_sending();
        while (!connection.receive().empty()) {
        }
    }

    static SeenRequest parse_head(const std::string& head) {
        SeenRequest request;
        size_t start = 0;
        bool first = true;
        while (start < head.size()) {
            auto end = head.find("\r\n", start);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(start, end - start);
            start = end + 2;
            if (first) {
                first = false;
                const auto space = line.find(' ');
                request.method = line.substr(0, space);
                request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        return request;
    }

    std::optional<LoopbackListener> listener_;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::set<std::string> reached_;
    std::map<std::string, Route> routes_;
    std::vector<std::thread> connections_;
    std::optional<SeenRequest> last_;
    int requests_ = 0;
};

}  // namespace kestrun::testing
