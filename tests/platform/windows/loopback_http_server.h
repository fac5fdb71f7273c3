/*
 * Accepts connections on one thread and serves each on a thread of its own: read the head, read
 * the body, record the request, run the matching route, send its text and close. A path without a
 * route gets a 404. Everything the test and the server threads share after start-up is guarded by
 * mutex_, and routes run outside it so that they may block in hold(). The destructor releases held
 * routes and joins every thread.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests on Windows: one thread per
// connection, one request per connection, answers written by the test's routes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::testing {

struct SeenRequest {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
};

class LoopbackHttpServer {
public:
    // A route answers the whole response text ("HTTP/1.1 200 OK\r\n...").
    using Route = std::function<std::string(const SeenRequest&)>;

    LoopbackHttpServer() {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port stays zero, so the system picks a free one; getsockname reads it back below for
        // port() and url().
        address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ::ntohs(address.sin_port);
        // Started last, when the listener is ready and every member it uses has been built.
        acceptor_ = std::thread([this] { accept_all(); });
    }

    // The order matters: held routes are released first, or their threads could not be joined, and
    // the acceptor is joined before connections_ is walked, since it is the thread that adds to
    // it.
    ~LoopbackHttpServer() {
        release();
        ::closesocket(listener_);  // ends the accept loop
        acceptor_.join();
        for (auto& t : connections_) t.join();
    }

    uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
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
    // Blocks a route until the test ends (or release() is called).
    void hold() {
        std::unique_lock lock(mutex_);
        // The flag is not set back in this class, so after release() every later hold() returns at
        // once.
        released_.wait(lock, [this] { return released_flag_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_flag_ = true;
        }
        released_.notify_all();
    }

    // Each field in extra_fields must bring its own "\r\n", because the blank line that ends the
    // head follows directly. Content-Length is the body's size in bytes.
    static std::string answer(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_fields = "") {
        return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_fields + "\r\n" + body;
    }

private:
    void accept_all() {
        for (;;) {
            SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(SOCKET client) {
        std::string received;
        char buffer[4096];
        size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
            // The whole text is searched again after each read, so a blank line split between two
            // reads is still found.
            head_end = received.find("\r\n\r\n");
        }
        if (head_end == std::string::npos) {
            ::closesocket(client);
            return;
        }
        SeenRequest request = parse_head(received.substr(0, head_end));
        size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
        // The last read may already have brought part of the body, so only the rest up to
        // Content-Length is read below. Without that field the length is 0 and nothing more is
        // awaited.
        request.body = received.substr(head_end + 4);
        while (request.body.size() < length) {
            const int n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.body.append(buffer, static_cast<size_t>(n));
        }
        // The route is copied out under the lock and called without it: hold() takes mutex_
        // itself, and other connections must go on while one is held. The request is recorded
        // before the call, so a test can see it while its route still blocks.
        Route route;
        {
            std::lock_guard lock(mutex_);
            last_ = request;
            ++requests_;
            if (auto it = routes_.find(request.path); it != routes_.end()) route = it->second;
        }
        const std::string response = route ? route(request) : answer(404, "Not Found", "");
        ::send(client, response.data(), static_cast<int>(response.size()), 0);
        ::shutdown(client, SD_SEND);
        // Reads on until the client closes, since closing a socket with unread input can reset the
        // connection before the client has the answer.
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::closesocket(client);
    }

    static SeenRequest parse_head(const std::string& head) {
        SeenRequest request;
        size_t start = 0;
        bool first = true;
        while (start < head.size()) {
            auto end = head.find("\r\n", start);
            if (end == std::string::npos) end = head.size();
            const std::string line = head.substr(start, end - start);
            // On the last line end is the head's size, so this steps past it and ends the loop.
            start = end + 2;
            if (first) {
                first = false;
                const auto space = line.find(' ');
                request.method = line.substr(0, space);
                // In "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives 6 - 3 - 1 = 2
                // characters, "/a". A query string stays in the path, so a route must be
                // registered with it.
                request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                continue;
            }
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A repeated field keeps its last value.
            request.headers[name] = value;
        }
        return request;
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool released_flag_ = false;
    std::map<std::string, Route> routes_;
    std::vector<std::thread> connections_;
    std::optional<SeenRequest> last_;
    // Counts requests whose head arrived whole, those answered with 404 included.
    int requests_ = 0;
};

}  // namespace kestrun::testing
