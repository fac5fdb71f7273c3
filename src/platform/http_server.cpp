// HttpServer's event loop, the same on every system: one thread for every connection and
// the moves between their phases, the deadlines, the worker threads. What the bytes say is
// http_wire's; the sockets and the wait for readiness are the system's
// (http_server_sockets.h).
#include "platform/http_server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http_server_sockets.h"
#include "platform/http_wire.h"

namespace kestrun::platform {

namespace {

using Clock = std::chrono::steady_clock;
using http_server_system::kNone;
using http_server_system::kRead;
using http_server_system::kWrite;
using http_server_system::Readiness;
using http_server_system::ServerSockets;
using http_server_system::Socket;
using http_server_system::Transfer;

constexpr size_t kReadPiece = 64 * 1024;
constexpr size_t kDiscardAfterRefusal = 1024 * 1024;  // read and dropped so the refusal arrives
constexpr auto kSweepEvery = std::chrono::milliseconds(50);

enum class Phase {
    Idle,     // between requests: nothing of the next one yet
    Head,     // reading a head
    Body,     // reading a body
    Busy,     // the request is with a worker; read to see the client go, the next requests kept ahead
    Discard,  // a body read only to be dropped; then its refusal answers
    Stream,   // an open stream: reads are dropped, writes come from `send`
    Closing,  // a refusal is being sent; then reads are dropped for a moment
};

}  // namespace

struct HttpExchange::State {
    std::weak_ptr<HttpServer::Impl> server;
    uint64_t connection = 0;
    std::atomic<bool> answered{false};
    std::atomic<bool> closed{false};
    std::stop_source gone;  // requested as the connection closes
    std::shared_ptr<void> hold;  // the head's verdict's, let go with the last copy
    // A stream's: the bytes of its pieces from `send` until written (HeldPiece), and the most.
    std::atomic<size_t> held{0};
    size_t backlog = 0;
};

namespace {

// A stream's piece from its `send` to its last byte handed to the system: counted in what
// the stream holds for as long as it lives, wherever it waits.
class HeldPiece {
public:
    HeldPiece() = default;
    HeldPiece(std::shared_ptr<const std::string> bytes, std::shared_ptr<HttpExchange::State> stream)
        : bytes_(std::move(bytes)), stream_(std::move(stream)) {}
    HeldPiece(HeldPiece&& other) noexcept = default;
    HeldPiece& operator=(HeldPiece&& other) noexcept {
        release();
        bytes_ = std::move(other.bytes_);
        stream_ = std::move(other.stream_);
        return *this;
    }
    ~HeldPiece() { release(); }
    const std::string& bytes() const { return *bytes_; }

private:
    void release() {
        if (stream_) stream_->held -= bytes_->size();
        stream_.reset();
    }
    std::shared_ptr<const std::string> bytes_;
    std::shared_ptr<HttpExchange::State> stream_;
};

}  // namespace

// What a worker or a stream writer hands to the server's thread.
struct Post {
    enum class Kind { Reply, StreamOpen, StreamData, StreamCut };
    Post(Kind k, uint64_t c, std::string b = {}, bool cl = false, HeldPiece p = {})
        : kind(k), connection(c), bytes(std::move(b)), close(cl), piece(std::move(p)) {}
    Kind kind;
    uint64_t connection;
    std::string bytes;
    bool close;
    HeldPiece piece;  // StreamData's
};

struct HttpServer::Impl {
    HttpServerLimits limits;
    HttpServerHandlers handlers;
    ServerSockets sockets;
    std::atomic<bool> stop_requested{false};

    std::mutex posts_mutex;
    std::vector<Post> posts;

    std::mutex tasks_mutex;
    std::condition_variable tasks_changed;
    std::deque<std::function<void()>> tasks;
    bool tasks_closed = false;

    Impl(HttpServerLimits l, HttpServerHandlers h) : limits(l), handlers(std::move(h)) {}

    void post(Post p) {
        {
            std::lock_guard lock(posts_mutex);
            posts.push_back(std::move(p));
        }
        sockets.wake();
    }
};

StreamPiece::StreamPiece(std::string_view bytes)
    : framed_(std::make_shared<const std::string>(bytes.empty() ? std::string() : http_wire::chunk_bytes(bytes))) {}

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
    server->post({Post::Kind::StreamOpen, state_->connection, http_wire::stream_head_bytes(content_type, headers)});
}

bool HttpExchange::send(const StreamPiece& piece) const {
    if (state_->closed) return false;
    auto server = state_->server.lock();
    if (!server) return false;
    const size_t size = piece.size();
    if (size == 0) return true;
    // Counted before the server's thread sees it: a reader that stopped holds no more than
    // its backlog, however fast pieces come. One that would pass it is cut here.
    size_t held = state_->held.load();
    do {
        if (size > state_->backlog || held > state_->backlog - size) {
            state_->closed = true;
            server->post({Post::Kind::StreamCut, state_->connection});
            return false;
        }
    } while (!state_->held.compare_exchange_weak(held, held + size));
    server->post({Post::Kind::StreamData, state_->connection, {}, false, HeldPiece(piece.framed_, state_)});
    return true;
}

bool HttpExchange::send(std::string_view bytes) const { return send(StreamPiece(bytes)); }

bool HttpExchange::closed() const { return state_->closed; }

size_t HttpExchange::held_bytes() const { return state_->held.load(); }

std::stop_token HttpExchange::client_gone() const { return state_->gone.get_token(); }

namespace {

struct Connection {
    Connection(Socket socket, uint64_t id, size_t max_head_bytes) : socket(socket), id(id), in(max_head_bytes) {}

    Socket socket;
    uint64_t id = 0;
    Phase phase = Phase::Idle;
    http_wire::RequestReader in;
    std::string out;
    size_t out_sent = 0;
    std::deque<HeldPiece> pieces;  // a stream's, behind `out` (its head)
    size_t piece_sent = 0;         // of the first piece
    bool close_after_write = false;  // after `out` is written: a refusal lingers, else closes
    bool keep_alive = true;
    // Busy: the client ended its side of the connection (closed it, or only its sending).
    bool client_ended = false;
    // Bytes past the read-ahead were dropped: once the requests kept are answered, nothing
    // more of this connection can be read (it would follow the gap), and it ends.
    bool cut = false;
    uint32_t interest = kNone;
    Clock::time_point deadline;
    Clock::time_point progress;  // the last byte read: who is dropped when connections run out
    HttpRequestHead head;
    size_t refused_discarded = 0;
    size_t discard_left = 0;                // Discard: body bytes still to drop
    std::optional<HttpServerResponse> refusal_after_body;
    std::shared_ptr<void> hold;             // the verdict's, until the request goes to a worker
    std::shared_ptr<HttpExchange::State> exchange;

    size_t unsent() const { return out.size() - out_sent; }
    bool writing() const { return unsent() > 0 || !pieces.empty(); }
};

// The server's thread: every connection, and the moves between phases.
class Loop {
public:
    explicit Loop(const std::shared_ptr<HttpServer::Impl>& impl) : impl_(impl), d_(*impl), sockets_(impl->sockets) {}

    void run() {
        std::optional<Clock::time_point> stopping;
        auto last_sweep = Clock::now();
        for (;;) {
            if (d_.stop_requested && !stopping) {
                stopping = Clock::now();
                sockets_.stop_listening();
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
            for (const Readiness& ready : sockets_.wait(kSweepEvery)) {
                if (ready.tag == http_server_system::kListenTag) {
                    if (!stopping) accept_all();
                } else {
                    on_event(ready);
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
    void set_interest(Connection& c) {
        uint32_t wanted = kNone;
        switch (c.phase) {
            // Read to see the client go, until it did.
            case Phase::Busy:
                if (!c.client_ended) wanted = kRead;
                break;
            case Phase::Stream: wanted = kRead; break;
            default: wanted = c.unsent() > 0 ? kNone : kRead; break;  // one answer at a time
        }
        if (c.writing()) wanted |= kWrite;
        if (wanted == c.interest) return;
        c.interest = wanted;
        sockets_.change_interest(c.socket, c.id, wanted);
    }

    void accept_all() {
        for (;;) {
            const auto socket = sockets_.accept();
            if (!socket) return;  // none waiting, or out of sockets: try again on the next wake
            if (connections_.size() >= d_.limits.max_connections && !drop_least_progress()) {
                sockets_.close(*socket);
                continue;
            }
            const uint64_t id = next_id_++;
            auto& c = connections_.try_emplace(id, *socket, id, d_.limits.max_head_bytes).first->second;
            c.progress = Clock::now();
            c.deadline = c.progress + d_.limits.idle_timeout;
            c.interest = kRead;
            sockets_.watch(*socket, id, kRead);
        }
    }

    // Makes room for a new connection by dropping the one waited on longest that holds no
    // request of ours (idle, or still sending its request).
    bool drop_least_progress() {
        const Connection* victim = nullptr;
        for (const auto& [id, c] : connections_) {
            const bool waiting = c.phase == Phase::Idle || c.phase == Phase::Head || c.phase == Phase::Body ||
                                 c.phase == Phase::Discard || c.phase == Phase::Closing;
            if (waiting && (!victim || c.progress < victim->progress)) victim = &c;
        }
        if (!victim) return false;
        close(victim->id);
        return true;
    }

    void close(uint64_t id) {
        auto it = connections_.find(id);
        if (it == connections_.end()) return;
        sockets_.close(it->second.socket);
        if (it->second.exchange) {
            it->second.exchange->closed = true;
            it->second.exchange->gone.request_stop();  // a command still at work may stop
        }
        connections_.erase(it);
    }

    void on_event(const Readiness& ready) {
        auto it = connections_.find(ready.tag);
        if (it == connections_.end()) return;
        auto& c = it->second;
        if (ready.failed) return close(c.id);
        if (ready.writable) {
            if (!flush(c)) return;
        }
        if (ready.readable) read_some(c);
    }

    // Reads what the phase allows; false when the connection is gone.
    bool read_some(Connection& c) {
        char buffer[kReadPiece];
        for (;;) {
            if (c.phase == Phase::Busy) return look_while_busy(c, buffer, sizeof buffer);
            if (c.unsent() > 0 && c.phase != Phase::Stream) return true;
            const Transfer got = sockets_.receive(c.socket, buffer, sizeof buffer);
            if (got.kind == Transfer::Kind::Over) {
                close(c.id);
                return false;
            }
            if (got.kind == Transfer::Kind::Later) return true;  // nothing more for now
            if (c.phase == Phase::Stream) continue;  // a stream's reader has nothing to say
            if (c.phase == Phase::Discard) {
                const size_t dropped = std::min(c.discard_left, got.bytes);
                c.discard_left -= dropped;
                c.progress = Clock::now();
                // Past the body: the next request's first bytes.
                if (got.bytes > dropped) c.in.feed(std::string_view(buffer + dropped, got.bytes - dropped));
                if (c.discard_left == 0 && !answer_refusal(c)) return false;
                continue;
            }
            if (c.phase == Phase::Closing) {
                c.refused_discarded += got.bytes;
                if (c.refused_discarded > kDiscardAfterRefusal) {
                    close(c.id);
                    return false;
                }
                continue;
            }
            c.progress = Clock::now();
            c.in.feed(std::string_view(buffer, got.bytes));
            if (!advance(c)) return false;
        }
    }

    // The client of a busy connection ended its side of it: the command is told; the
    // connection stays for the answer.
    void client_went(Connection& c) {
        c.client_ended = true;
        if (c.exchange) c.exchange->gone.request_stop();
        set_interest(c);
    }

    // A request with a worker: its connection is read only to see the client go. The end of
    // its stream (or a failure) tells the command through the exchange; the connection stays
    // for the answer, which a client that only ended its sending still reads (a gone one's
    // system refuses it, and the connection closes then). A client's end comes behind every
    // byte it sent, so reading never pauses: the bytes of its next requests are kept in `in`
    // up to the read-ahead, where they wait for the answer, and dropped past it (`cut`).
    bool look_while_busy(Connection& c, char* buffer, size_t size) {
        if (c.client_ended) return true;
        const Transfer got = sockets_.receive(c.socket, buffer, size);
        if (got.kind == Transfer::Kind::Over) {
            client_went(c);
            return true;
        }
        if (got.kind == Transfer::Kind::Later) return true;
        const size_t kept = c.in.input_size();
        const size_t room = c.cut || kept >= d_.limits.max_read_ahead ? 0 : d_.limits.max_read_ahead - kept;
        c.in.feed(std::string_view(buffer, std::min(room, got.bytes)));
        c.cut = c.cut || got.bytes > room;
        return true;
    }

    // A connection that needs more bytes for its next request; false when it is gone. One cut
    // has no more to give: it ends once its answers are out.
    bool wait_for_more(Connection& c) {
        if (!c.cut || c.unsent() > 0) return true;
        close(c.id);
        return false;
    }

    // Moves a connection through its phases with what it has read; false when it is gone.
    bool advance(Connection& c) {
        for (;;) {
            if (c.phase == Phase::Idle) {
                if (!c.in.has_input() || c.unsent() > 0) return wait_for_more(c);
                c.phase = Phase::Head;
                c.deadline = Clock::now() + d_.limits.head_deadline;
            }
            if (c.phase == Phase::Head) {
                auto read = c.in.read_head();
                if (!read) return wait_for_more(c);
                if (!*read) return refuse(c, std::move(read->error()));
                auto& parsed = **read;
                HeadVerdict verdict;
                try {
                    verdict = d_.handlers.on_head(parsed.head);
                } catch (...) {
                    verdict.refusal = http_wire::internal_error();
                }
                auto hold = std::move(verdict.hold);  // let go here when the request is refused
                const bool after_body = verdict.refusal && verdict.refuse_after_body &&
                                        parsed.head.content_length <= verdict.body_limit &&
                                        !(parsed.wants_go_ahead && !c.in.has_input());  // a client that waits is told now
                if (after_body) return discard_body(c, std::move(parsed), std::move(*verdict.refusal));
                if (auto refusal = http_wire::head_refusal(parsed.head, std::move(verdict)))
                    return refuse(c, std::move(*refusal));
                c.head = std::move(parsed.head);
                c.keep_alive = parsed.keep_alive;
                c.hold = std::move(hold);
                c.phase = Phase::Body;
                c.deadline = Clock::now() + d_.limits.body_deadline;
                c.in.expect_body(c.head.content_length);
                if (parsed.wants_go_ahead && !c.in.has_input()) {
                    c.out += http_wire::kGoAhead;
                    return flush(c);
                }
            }
            if (c.phase == Phase::Body) {
                auto body = c.in.read_body(c.head.content_length);
                if (!body) return wait_for_more(c);
                c.phase = Phase::Busy;
                set_interest(c);
                dispatch(c, std::move(*body));
                return true;
            }
            return true;
        }
    }

    // Reads the body of a request refused after it, dropping every byte.
    bool discard_body(Connection& c, http_wire::RequestHead parsed, HttpServerResponse refusal) {
        c.keep_alive = parsed.keep_alive;
        c.refusal_after_body = std::move(refusal);
        c.discard_left = parsed.head.content_length - c.in.drop(parsed.head.content_length);
        c.phase = Phase::Discard;
        c.deadline = Clock::now() + d_.limits.body_deadline;
        if (c.discard_left == 0) return answer_refusal(c);
        return wait_for_more(c);
    }

    // The refusal of a dropped body; the connection then waits for its next request.
    bool answer_refusal(Connection& c) {
        c.phase = Phase::Idle;
        c.deadline = Clock::now() + d_.limits.idle_timeout;
        c.close_after_write = !c.keep_alive;
        c.out += http_wire::response_bytes(*c.refusal_after_body, !c.keep_alive);
        c.refusal_after_body.reset();
        return flush(c);
    }

    void dispatch(Connection& c, std::string body) {
        auto state = std::make_shared<HttpExchange::State>();
        state->server = impl_;
        state->connection = c.id;
        state->hold = std::move(c.hold);
        state->backlog = d_.limits.max_stream_backlog;
        // A request read ahead of a client that has gone since: nobody waits for its answer.
        if (c.client_ended) state->gone.request_stop();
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
            const Transfer sent = sockets_.send(c.socket, c.out.data() + c.out_sent, c.unsent());
            if (sent.kind == Transfer::Kind::Later) break;
            if (sent.kind == Transfer::Kind::Over) {
                close(c.id);
                return false;
            }
            c.out_sent += sent.bytes;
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
                sockets_.finish_sending(c.socket);  // the refusal is out; drop what still arrives, briefly
            }
            if (!flush_pieces(c)) return false;
        }
        set_interest(c);
        if (c.phase == Phase::Idle && c.unsent() == 0 && (c.in.has_input() || c.cut)) return advance(c);
        return true;
    }

    // Writes a stream's pieces, each let go as its last byte is out; false when the
    // connection is gone.
    bool flush_pieces(Connection& c) {
        while (!c.pieces.empty()) {
            const std::string& bytes = c.pieces.front().bytes();
            const Transfer sent = sockets_.send(c.socket, bytes.data() + c.piece_sent, bytes.size() - c.piece_sent);
            if (sent.kind == Transfer::Kind::Later) return true;
            if (sent.kind == Transfer::Kind::Over) {
                close(c.id);
                return false;
            }
            c.piece_sent += sent.bytes;
            if (c.piece_sent < bytes.size()) continue;
            c.pieces.pop_front();
            c.piece_sent = 0;
        }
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
                    sockets_.limit_send_buffer(c.socket, d_.limits.stream_send_buffer);
                    break;
                case Post::Kind::StreamData:
                    if (c.phase != Phase::Stream) continue;
                    c.pieces.push_back(std::move(p.piece));
                    flush(c);
                    continue;
                case Post::Kind::StreamCut:
                    if (c.phase == Phase::Stream) close(c.id);
                    continue;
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
                               c.phase == Phase::Discard || c.phase == Phase::Closing;
            if (timed && now > c.deadline) late.push_back(id);
        }
        for (auto id : late) close(id);
    }

    std::shared_ptr<HttpServer::Impl> impl_;
    HttpServer::Impl& d_;
    ServerSockets& sockets_;
    std::map<uint64_t, Connection> connections_;
    uint64_t next_id_ = http_server_system::kListenTag + 1;  // the listener's tag is taken
};

}  // namespace

HttpServer::HttpServer(HttpServerLimits limits, HttpServerHandlers handlers)
    : impl_(std::make_shared<Impl>(limits, std::move(handlers))) {}

HttpServer::~HttpServer() { stop(); }

Result<int> HttpServer::bind(const std::string& host, int port) {
    return impl_->sockets.listen(host, port, impl_->limits.listen_backlog);
}

void HttpServer::run() {
    auto& d = *impl_;
    if (!d.sockets.listening()) return;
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
    impl_->sockets.wake();
}

}  // namespace kestrun::platform
