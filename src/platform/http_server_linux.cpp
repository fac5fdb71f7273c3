// HttpServer's event loop on Linux: non-blocking sockets and one epoll thread for every
// connection, the deadlines, the worker threads. What the bytes say is http_wire's.
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http_wire.h"

namespace kestrun::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kDiscardAfterRefusal = 1024 * 1024;  // read and dropped so the refusal arrives
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

enum class Phase {
    Idle,     // between requests: nothing of the next one yet
    Head,     // reading a head
    Body,     // reading a body
    Busy,     // the request is with a worker; nothing more is read
    Stream,   // an open stream: reads are dropped, writes come from `send`
    Closing,  // a refusal is being sent; then reads are dropped for a moment
};

}  // namespace

// What a worker or a stream writer hands to the server's thread.
struct Post {
    enum class Kind { Reply, StreamOpen, StreamData } kind;
    uint64_t connection = 0;
    std::string bytes;
    bool close = false;
};

struct HttpServer::Impl {
    HttpServerLimits limits;
    HttpServerHandlers handlers;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> stop_requested{false};

    std::mutex posts_mutex;
    std::vector<Post> posts;

    std::mutex tasks_mutex;
    std::condition_variable tasks_changed;
    std::deque<std::function<void()>> tasks;
    bool tasks_closed = false;

    Impl(HttpServerLimits l, HttpServerHandlers h) : limits(l), handlers(std::move(h)) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    ~Impl() {
        for (int fd : {listen_fd, epoll_fd, wake_fd})
            if (fd >= 0) ::close(fd);
    }

    void post(Post p) {
        {
            std::lock_guard lock(posts_mutex);
            posts.push_back(std::move(p));
        }
        wake();
    }
    void wake() const {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
    }
};

struct HttpExchange::State {
    std::weak_ptr<HttpServer::Impl> server;
    uint64_t connection = 0;
    std::atomic<bool> answered{false};
    std::atomic<bool> closed{false};
};

HttpExchange::HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

void HttpExchange::reply(HttpServerResponse response) const {
    if (state_->answered.exchange(true)) return;
    auto server = state_->server.lock();
    if (!server) return;
    const bool close = server->stop_requested.load();
    server->post({Post::Kind::Reply, state_->connection, http_wire::response_bytes(response, close), close});
}

void HttpExchange::open_stream(std::string content_type, HttpHeaders headers) const {
    if (state_->answered.exchange(true)) return;
    auto server = state_->server.lock();
    if (!server) return;
    server->post({Post::Kind::StreamOpen, state_->connection, http_wire::stream_head_bytes(content_type, headers),
                  false});
}

bool HttpExchange::send(std::string_view bytes) const {
    if (state_->closed) return false;
    auto server = state_->server.lock();
    if (!server) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the stream
    server->post({Post::Kind::StreamData, state_->connection, http_wire::chunk_bytes(bytes), false});
    return true;
}

bool HttpExchange::closed() const { return state_->closed; }

namespace {

struct Connection {
    Connection(int fd, uint64_t id, size_t max_head_bytes) : fd(fd), id(id), in(max_head_bytes) {}

    int fd = -1;
    uint64_t id = 0;
    Phase phase = Phase::Idle;
    http_wire::RequestReader in;
    std::string out;
    size_t out_sent = 0;
    bool close_after_write = false;  // after `out` is written: a refusal lingers, else closes
    bool keep_alive = true;
    uint32_t interest = 0;
    Clock::time_point deadline;
    Clock::time_point progress;  // the last byte read: who is dropped when connections run out
    HttpRequestHead head;
    size_t refused_discarded = 0;
    std::shared_ptr<HttpExchange::State> exchange;

    size_t unsent() const { return out.size() - out_sent; }
};

// The server's thread: every connection, and the moves between phases.
class Loop {
public:
    explicit Loop(const std::shared_ptr<HttpServer::Impl>& impl) : impl_(impl), d_(*impl) {}

    void run() {
        add(d_.wake_fd, EPOLLIN, kWake);
        add(d_.listen_fd, EPOLLIN, kListen);
        std::optional<Clock::time_point> stopping;
        auto last_sweep = Clock::now();
        epoll_event events[64];
        for (;;) {
            if (d_.stop_requested && !stopping) {
                stopping = Clock::now();
                ::epoll_ctl(d_.epoll_fd, EPOLL_CTL_DEL, d_.listen_fd, nullptr);
                std::vector<uint64_t> ids;
                for (auto& [id, c] : connections_)
                    if (c.phase != Phase::Busy && c.unsent() == 0) ids.push_back(id);
                for (auto id : ids) close(id);
            }
            if (stopping) {
                bool owed = false;
                for (auto& [id, c] : connections_) owed |= c.phase == Phase::Busy || (c.unsent() > 0 && c.phase != Phase::Stream);
                if (!owed || Clock::now() - *stopping > d_.limits.stop_grace) break;
            }
            const int n = ::epoll_wait(d_.epoll_fd, events, 64, static_cast<int>(kSweepEvery.count()));
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                if (tag == kWake) {
                    uint64_t count;
                    (void)!::read(d_.wake_fd, &count, sizeof count);
                } else if (tag == kListen) {
                    if (!stopping) accept_all();
                } else {
                    on_event(tag, events[i].events);
                }
            }
            deliver_posts();
            if (Clock::now() - last_sweep >= kSweepEvery) {
                last_sweep = Clock::now();
                sweep();
            }
        }
        std::vector<uint64_t> ids;
        for (auto& [id, c] : connections_) ids.push_back(id);
        for (auto id : ids) close(id);
    }

private:
    static constexpr uint64_t kWake = 0;
    static constexpr uint64_t kListen = 1;

    void add(int fd, uint32_t interest, uint64_t tag) {
        epoll_event e{};
        e.events = interest;
        e.data.u64 = tag;
        ::epoll_ctl(d_.epoll_fd, EPOLL_CTL_ADD, fd, &e);
    }

    void set_interest(Connection& c) {
        uint32_t wanted = 0;
        const uint32_t in = EPOLLIN;
        switch (c.phase) {
            case Phase::Busy: wanted = 0; break;
            case Phase::Stream: wanted = in; break;
            default: wanted = c.unsent() > 0 ? 0u : in; break;  // one answer at a time
        }
        if (c.unsent() > 0) wanted |= EPOLLOUT;
        if (wanted == c.interest) return;
        c.interest = wanted;
        epoll_event e{};
        e.events = wanted;
        e.data.u64 = c.id;
        ::epoll_ctl(d_.epoll_fd, EPOLL_CTL_MOD, c.fd, &e);
    }

    void accept_all() {
        for (;;) {
            const int fd = ::accept4(d_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or out of descriptors: try again on the next wake
            if (connections_.size() >= d_.limits.max_connections && !drop_least_progress()) {
                ::close(fd);
                continue;
            }
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            const uint64_t id = next_id_++;
            auto& c = connections_.try_emplace(id, fd, id, d_.limits.max_head_bytes).first->second;
            c.progress = Clock::now();
            c.deadline = c.progress + d_.limits.idle_timeout;
            c.interest = EPOLLIN;
            add(fd, EPOLLIN, id);
        }
    }

    // Makes room for a new connection by dropping the one waited on longest that holds no
    // request of ours (idle, or still sending its request).
    bool drop_least_progress() {
        const Connection* victim = nullptr;
        for (const auto& [id, c] : connections_) {
            const bool waiting = c.phase == Phase::Idle || c.phase == Phase::Head || c.phase == Phase::Body ||
                                 c.phase == Phase::Closing;
            if (waiting && (!victim || c.progress < victim->progress)) victim = &c;
        }
        if (!victim) return false;
        close(victim->id);
        return true;
    }

    void close(uint64_t id) {
        auto it = connections_.find(id);
        if (it == connections_.end()) return;
        ::epoll_ctl(d_.epoll_fd, EPOLL_CTL_DEL, it->second.fd, nullptr);
        ::close(it->second.fd);
        if (it->second.exchange) it->second.exchange->closed = true;
        connections_.erase(it);
    }

    void on_event(uint64_t id, uint32_t events) {
        auto it = connections_.find(id);
        if (it == connections_.end()) return;
        auto& c = it->second;
        if (events & (EPOLLERR | EPOLLHUP)) return close(id);
        if (events & EPOLLOUT) {
            if (!flush(c)) return;
        }
        if (events & EPOLLIN) {
            if (!read_some(c)) return;
        }
    }

    // Reads what the phase allows; false when the connection is gone.
    bool read_some(Connection& c) {
        char buffer[kReadPiece];
        for (;;) {
            if (c.phase == Phase::Busy || (c.unsent() > 0 && c.phase != Phase::Stream)) return true;
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                close(c.id);
                return false;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                return true;  // nothing more for now
            }
            if (c.phase == Phase::Stream) continue;  // a stream's reader has nothing to say
            if (c.phase == Phase::Closing) {
                c.refused_discarded += static_cast<size_t>(n);
                if (c.refused_discarded > kDiscardAfterRefusal) {
                    close(c.id);
                    return false;
                }
                continue;
            }
            c.progress = Clock::now();
            c.in.feed(std::string_view(buffer, static_cast<size_t>(n)));
            if (!advance(c)) return false;
        }
    }

    // Moves a connection through its phases with what it has read; false when it is gone.
    bool advance(Connection& c) {
        for (;;) {
            if (c.phase == Phase::Idle) {
                if (!c.in.has_input() || c.unsent() > 0) return true;
                c.phase = Phase::Head;
                c.deadline = Clock::now() + d_.limits.head_deadline;
            }
            if (c.phase == Phase::Head) {
                auto read = c.in.read_head();
                if (!read) return true;
                if (!*read) return refuse(c, std::move(read->error()));
                auto& parsed = **read;
                HeadVerdict verdict;
                try {
                    verdict = d_.handlers.on_head(parsed.head);
                } catch (...) {
                    verdict.refusal = http_wire::internal_error();
                }
                if (auto refusal = http_wire::head_refusal(parsed.head, std::move(verdict)))
                    return refuse(c, std::move(*refusal));
                c.head = std::move(parsed.head);
                c.keep_alive = parsed.keep_alive;
                c.phase = Phase::Body;
                c.deadline = Clock::now() + d_.limits.body_deadline;
                if (parsed.wants_go_ahead && !c.in.has_input()) {
                    c.out += http_wire::kGoAhead;
                    return flush(c);
                }
            }
            if (c.phase == Phase::Body) {
                auto body = c.in.read_body(c.head.content_length);
                if (!body) return true;
                c.phase = Phase::Busy;
                set_interest(c);
                dispatch(c, std::move(*body));
                return true;
            }
            return true;
        }
    }

    void dispatch(Connection& c, std::string body) {
        auto state = std::make_shared<HttpExchange::State>();
        state->server = impl_;
        state->connection = c.id;
        c.exchange = state;
        std::lock_guard lock(d_.tasks_mutex);
        d_.tasks.push_back([&d = d_, head = c.head, body = std::move(body), state]() mutable {
            HttpExchange exchange(state);
            try {
                d.handlers.on_request(head, std::move(body), exchange);
            } catch (...) {
                exchange.reply(http_wire::internal_error());
            }
        });
        d_.tasks_changed.notify_one();
    }

    bool refuse(Connection& c, HttpServerResponse response) {
        c.phase = Phase::Closing;
        c.in.discard();
        c.out += http_wire::response_bytes(response, true);
        c.close_after_write = true;
        c.deadline = Clock::now() + std::chrono::seconds(1);
        return flush(c);
    }

    // Writes what is waiting; false when the connection is gone.
    bool flush(Connection& c) {
        while (c.unsent() > 0) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.unsent(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(c.id);
                return false;
            }
            c.out_sent += static_cast<size_t>(n);
            if (c.phase == Phase::Idle) c.deadline = Clock::now() + d_.limits.idle_timeout;
        }
        if (c.unsent() == 0) {
            c.out.clear();
            c.out_sent = 0;
            if (c.close_after_write) {
                c.close_after_write = false;
                if (c.phase != Phase::Closing) {
                    close(c.id);
                    return false;
                }
                ::shutdown(c.fd, SHUT_WR);  // the refusal is out; drop what still arrives, briefly
            }
        } else if (c.phase == Phase::Stream && c.unsent() > d_.limits.max_stream_backlog) {
            close(c.id);
            return false;
        }
        set_interest(c);
        if (c.phase == Phase::Idle && c.unsent() == 0 && c.in.has_input()) return advance(c);
        return true;
    }

    void deliver_posts() {
        std::vector<Post> posts;
        {
            std::lock_guard lock(d_.posts_mutex);
            posts.swap(d_.posts);
        }
        for (auto& p : posts) {
            auto it = connections_.find(p.connection);
            if (it == connections_.end()) continue;
            auto& c = it->second;
            switch (p.kind) {
                case Post::Kind::Reply:
                    if (c.phase != Phase::Busy) continue;
                    c.exchange.reset();
                    c.phase = Phase::Idle;
                    c.deadline = Clock::now() + d_.limits.idle_timeout;
                    c.close_after_write = p.close || !c.keep_alive;
                    break;
                case Post::Kind::StreamOpen:
                    if (c.phase != Phase::Busy) continue;
                    c.phase = Phase::Stream;
                    break;
                case Post::Kind::StreamData:
                    if (c.phase != Phase::Stream) continue;
                    break;
            }
            c.out += p.bytes;
            flush(c);
        }
    }

    void sweep() {
        const auto now = Clock::now();
        std::vector<uint64_t> late;
        for (auto& [id, c] : connections_) {
            const bool timed = c.phase == Phase::Idle || c.phase == Phase::Head || c.phase == Phase::Body ||
                               c.phase == Phase::Closing;
            if (timed && now > c.deadline) late.push_back(id);
        }
        for (auto id : late) close(id);
    }

    std::shared_ptr<HttpServer::Impl> impl_;
    HttpServer::Impl& d_;
    std::map<uint64_t, Connection> connections_;
    uint64_t next_id_ = 2;  // 0 and 1 tag the wake-up and the listener
};

}  // namespace

HttpServer::HttpServer(HttpServerLimits limits, HttpServerHandlers handlers)
    : impl_(std::make_shared<Impl>(limits, std::move(handlers))) {}

HttpServer::~HttpServer() { stop(); }

Result<int> HttpServer::bind(const std::string& host, int port) {
    auto& d = *impl_;
    if (d.epoll_fd < 0 || d.wake_fd < 0) return fail(fmt::format("cannot start the server: {}", std::strerror(errno)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return fail(fmt::format("bad address {}", host));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, d.limits.listen_backlog) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        return fail(error);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    d.listen_fd = fd;
    return static_cast<int>(ntohs(address.sin_port));
}

void HttpServer::run() {
    auto& d = *impl_;
    if (d.listen_fd < 0) return;
    {
        std::lock_guard lock(d.tasks_mutex);
        d.tasks_closed = false;
    }
    std::vector<std::thread> workers;
    for (size_t i = 0; i < std::max<size_t>(1, d.limits.worker_threads); ++i) {
        workers.emplace_back([&d] {
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock lock(d.tasks_mutex);
                    d.tasks_changed.wait(lock, [&] { return d.tasks_closed || !d.tasks.empty(); });
                    if (d.tasks.empty()) return;
                    task = std::move(d.tasks.front());
                    d.tasks.pop_front();
                }
                task();
            }
        });
    }
    Loop(impl_).run();
    {
        std::lock_guard lock(d.tasks_mutex);
        d.tasks_closed = true;
        d.tasks.clear();
    }
    d.tasks_changed.notify_all();
    for (auto& w : workers) w.join();
}

void HttpServer::stop() {
    impl_->stop_requested = true;
    impl_->wake();
}

}  // namespace kestrun::platform
