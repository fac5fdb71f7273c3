#include "host/loopback_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "host/bridge.h"
#include "host/page_protocol.h"
#include "host/page_security.h"
#include "platform/desktop.h"
#include "platform/memory.h"
#include "platform/port_owners.h"
#include "shell/command_table.h"
#include "shell/page_key.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

// The commands whose arguments carry files, or many of them: the page's uploads and
// conversation writes, and the workspace's (attachments, documents to read, text files,
// the paths of the files to zip together), which the window passes whatever their size.
const std::set<std::string, std::less<>> kLargeBodyCommands = {
    "plugin:http|fetch",       "plugin:fs|write_text_file", "save_media_to_workspace",
    "extract_document_text",   "write_workspace_text_file", "zip_workspace_files",
};

// The body bytes file-carrying calls hold, against their budget. A hold gives its bytes
// back when its last copy goes (the command is done with the body), and the heap's free
// memory to the system with them: the allocator would keep a large body's pages.
class LargeCallBudget {
public:
    explicit LargeCallBudget(size_t limit) : state_(std::make_shared<State>(limit)) {}

    // A hold on `bytes`, or nothing when they do not fit now.
    std::shared_ptr<void> admit(size_t bytes) const {
        size_t held = state_->held.load();
        do {
            if (bytes > state_->limit || held > state_->limit - bytes) return nullptr;
        } while (!state_->held.compare_exchange_weak(held, held + bytes));
        return std::make_shared<Hold>(state_, bytes);
    }
    size_t held() const { return state_->held.load(); }

private:
    struct State {
        explicit State(size_t l) : limit(l) {}
        const size_t limit;
        std::atomic<size_t> held{0};
    };
    struct Hold {
        Hold(std::shared_ptr<State> s, size_t b) : state(std::move(s)), bytes(b) {}
        ~Hold() {
            state->held.fetch_sub(bytes);
            platform::release_free_memory();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        std::shared_ptr<State> state;  // a command may end after the server
        size_t bytes;
    };
    std::shared_ptr<State> state_;
};

// The answer to a file-carrying call past the budget, in an invoke's error form.
platform::HttpServerResponse busy_response() {
    return {503,
            "application/json",
            {{"Cache-Control", "no-store"}, {"Retry-After", "1"}},
            invoke_envelope(false, json(std::string(kBusyText)).dump())};
}

// The open event streams; each native event goes to all of them, its bytes made and held
// once for all (each stream counts them in its backlog until they are out).
class StreamEmitter : public EventEmitter {
public:
    // false when kMaxEventStreams are open already.
    bool attach(const platform::HttpExchange& stream) {
        std::lock_guard lock(mutex_);
        prune_locked();
        if (streams_.size() >= kMaxEventStreams) return false;
        streams_.push_back(stream);
        return true;
    }
    void send_all(const platform::StreamPiece& piece) {
        std::lock_guard lock(mutex_);
        for (const auto& s : streams_) s.send(piece);
        prune_locked();
    }
    bool listened() {
        std::lock_guard lock(mutex_);
        prune_locked();
        return !streams_.empty();
    }
    // What each open stream holds (platform::HttpExchange::held_bytes).
    std::vector<size_t> stream_bytes() {
        std::lock_guard lock(mutex_);
        prune_locked();
        std::vector<size_t> held;
        for (const auto& s : streams_) held.push_back(s.held_bytes());
        return held;
    }

protected:
    void deliver(std::string_view name, const ordered_json&, std::string data) override {
        if (!listened()) return;  // nobody listens: nothing is made
        auto block = event_stream_block(name, data);
        if (!block) return;
        std::string().swap(data);
        const platform::StreamPiece piece(*block);
        block.reset();  // held once, in the piece
        send_all(piece);
    }

private:
    void prune_locked() { std::erase_if(streams_, [](const auto& s) { return s.closed(); }); }
    std::mutex mutex_;
    std::vector<platform::HttpExchange> streams_;
};

// A key handed down keeps the form of ours, or a new one is made.
std::string handed_key(const std::string& given) { return shell::is_page_key(given) ? given : shell::new_page_key(); }

// "the process PID 12" / "another program", for the note about a kept port.
std::string port_holder_text(int port) {
    auto owners = platform::listening_owners(static_cast<uint16_t>(port));
    if (!owners || owners->empty()) return "another program";
    return fmt::format("another program (PID {})", owners->front());
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost") return true;
    unsigned a, b, c, d;
    char tail;
    std::string h(host);
    return std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

}  // namespace

Result<LoopbackOptions> parse_serve_ui_address(std::string_view value) {
    LoopbackOptions options;
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("--serve-ui wants HOST:PORT, got {}", value));
    options.host = std::string(value.substr(0, colon));
    const std::string_view port = value.substr(colon + 1);
    const auto n = settings::parse_number(port);
    if (!n || *n > 65535) return fail(fmt::format("--serve-ui: bad port {}", port));
    if (!is_loopback_host(options.host))
        return fail(fmt::format("--serve-ui binds loopback only (127.0.0.1 or localhost), not {}", options.host));
    if (options.host == "localhost") options.host = "127.0.0.1";
    options.port = static_cast<int>(*n);
    return options;
}

class LoopbackWindow : public HostWindow {
public:
    explicit LoopbackWindow(LoopbackServer& server) : server_(server) {}
    void set_title(const std::string& title) override {
        std::lock_guard lock(mutex_);
        title_ = title;
    }
    void destroy() override { server_.stop(0); }
    bool has_dialogs() const override { return false; }
    void message(const std::string&, std::function<void()> done) override { done(); }
    void confirm(const std::string&, std::function<void(bool)> done) override { done(false); }
    void exit(int code) override { server_.stop(code); }

private:
    LoopbackServer& server_;
    std::mutex mutex_;
    std::string title_;
};

struct LoopbackServer::Impl {
    const AppContext& context;
    LoopbackOptions options;
    std::string key = handed_key(options.key);
    std::shared_ptr<StreamEmitter> emitter = std::make_shared<StreamEmitter>();
    Dispatcher dispatcher{context.commands()};
    LargeCallBudget large_calls{options.large_call_budget};
    std::unique_ptr<LoopbackWindow> window;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<platform::HttpServer> server;
    std::shared_ptr<const PageProtocol> page;
    int port = 0;
    std::atomic<int> exit_code{0};
    std::string host_script;

    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    bool stopping = false;

    Impl(const AppContext& c, LoopbackOptions o) : context(c), options(std::move(o)) {}

    bool host_allowed(const platform::HttpRequestHead& head) const {
        const std::string host = head.header("Host");
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port) ||
               host == fmt::format("{}:{}", options.host, port);
    }

    // Everything that can be decided without the body: the Host, the key, the body's size.
    platform::HeadVerdict check_head(const platform::HttpRequestHead& head) const {
        platform::HeadVerdict verdict;
        const platform::HttpServerResponse forbidden{403, "text/plain", {}, "forbidden"};
        if (!host_allowed(head)) {
            verdict.refusal = forbidden;
        } else if (head.path == "/__bridge/invoke" && head.method == "POST") {
            const bool large = kLargeBodyCommands.contains(head.header("X-Kestrun-Command"));
            verdict.body_limit = large ? kLargeInvokeBodyLimit : kInvokeBodyLimit;
            if (!same_key(key, head.header("X-Kestrun-Key"))) {
                verdict.refusal = forbidden;
            } else if (large && head.content_length <= kLargeInvokeBodyLimit) {  // larger: 413
                verdict.hold = large_calls.admit(head.content_length);
                if (!verdict.hold) {
                    verdict.refusal = busy_response();
                    verdict.refuse_after_body = true;
                }
            }
        } else if (head.path == "/__bridge/events") {
            if (!same_key(key, head.query_value("key"))) verdict.refusal = forbidden;
        } else if (head.method != "GET") {
            verdict.refusal = platform::HttpServerResponse{405, "text/plain", {}, "method not allowed"};
        }
        return verdict;
    }

    void invoke(std::string body, const platform::HttpExchange& exchange) const {
        const size_t size = body.size();
        auto call = read_invoke_request(std::move(body));  // its texts taken from the body, not copied
        if (!call) {
            return exchange.reply({400, "text/plain", {}, "expected {\"cmd\": NAME, \"args\": {...}}"});
        }
        // The header only widened the limit for the commands that carry files.
        if (size > kInvokeBodyLimit && !kLargeBodyCommands.contains(call->cmd))
            return exchange.reply({413, "text/plain", {}, "body too large"});
        // A client that closes its connection before the answer no longer waits for it: the
        // command is told (a document read then leaves its queue or ends its tool).
        ReplyChannel reply(
            [exchange](bool ok, std::string text) {
                exchange.reply({200, "application/json", {{"Cache-Control", "no-store"}}, invoke_envelope(ok, text)});
            },
            exchange.client_gone());
        bridge->call(call->cmd, std::move(call->args), Caller{"main", "main", true}, reply);
    }

    void open_events(const platform::HttpExchange& exchange) const {
        // Events sent before the stream opens are dropped, as the page expects.
        if (!emitter->attach(exchange))
            return exchange.reply({503, "text/plain", {}, "too many event streams"});
        exchange.open_stream("text/event-stream", {{"Cache-Control", "no-store"}});
        exchange.send(kEventStreamOpened);
    }

    void answer(const platform::HttpRequestHead& head, std::string body, const platform::HttpExchange& exchange) const {
        if (head.path == "/__bridge/invoke" && head.method == "POST") return invoke(std::move(body), exchange);
        if (head.path == "/__bridge/events") return open_events(exchange);
        if (head.path == kHostScriptPath)
            return exchange.reply({200, "text/javascript; charset=utf-8", {{"Cache-Control", "no-store"}}, host_script});
        // Brotli files go out as stored to a client that takes them; nothing is compressed here.
        auto asset = page->asset(percent_decoded(head.path, PlusSign::Literal),
                                 accepts_brotli(head.header("Accept-Encoding")));
        platform::HttpServerResponse response{asset.status, asset.mime, {}, std::string(asset.body)};
        for (auto& [name, value] : asset.headers) response.headers.emplace_back(name, value);
        exchange.reply(std::move(response));
    }
};

LoopbackServer::LoopbackServer(const AppContext& context, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
    auto& d = *impl_;
    d.window = std::make_unique<LoopbackWindow>(*this);
    d.bridge = std::make_unique<Bridge>(context, d.dispatcher, App{d.emitter}, *d.window,
                                        BridgeOptions{platform::open_with_default_handler});
    d.host_script = host_script_file(context);
    platform::HttpServerHandlers handlers;
    handlers.on_head = [&d](const platform::HttpRequestHead& head) { return d.check_head(head); };
    handlers.on_request = [&d](const platform::HttpRequestHead& head, std::string body,
                               platform::HttpExchange exchange) { d.answer(head, std::move(body), exchange); };
    // A reader of the event stream may fall behind by two of the largest events the panel
    // emits before it is cut (its page then opens the stream again and reads what it
    // missed): an event the panel sends reaches a reader that keeps up whole.
    auto limits = d.options.limits;
    limits.max_stream_backlog = std::max(limits.max_stream_backlog, kEventStreamBacklog);
    d.server = std::make_unique<platform::HttpServer>(limits, std::move(handlers));
}

LoopbackServer::~LoopbackServer() { stop(impl_->exit_code); }

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::key() const { return impl_->key; }
App LoopbackServer::pages() const { return App{impl_->emitter}; }
std::vector<size_t> LoopbackServer::event_stream_bytes() const { return impl_->emitter->stream_bytes(); }
size_t LoopbackServer::large_call_bytes() const { return impl_->large_calls.held(); }

void LoopbackServer::stop(int code) {
    impl_->exit_code = code;
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_changed.notify_all();
    impl_->server->stop();
}

int LoopbackServer::run() {
    auto& d = *impl_;
    auto bound = d.server->bind(d.options.host, d.options.port);
    if (!bound && d.options.port_kept) {
        const std::string line = fmt::format(
            "[Panel] The page's port {0}, kept from the last start, is held by {1}; serving on a new port, kept "
            "from now on. The page opens there without what the browser stored for port {0} (account, language, "
            "settings)",
            d.options.port, port_holder_text(d.options.port));
        if (d.options.say) {
            d.options.say(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        bound = d.server->bind(d.options.host, 0);
    }
    if (!bound) {
        std::fprintf(stderr, "ui-server: cannot listen on %s:%d\n", d.options.host.c_str(), d.options.port);
        return 1;
    }
    d.port = *bound;
    if (d.options.on_bound) d.options.on_bound(d.port);
    const std::string origin = fmt::format("http://{}:{}", d.options.host, d.port);
    d.page = std::make_shared<const PageProtocol>(*d.context.frontend, Transport::Http, origin);

    // A comment now and then keeps idle event streams open through proxies and shows a
    // reader that is gone.
    std::thread keep_alive([&d] {
        std::unique_lock lock(d.stop_mutex);
        while (!d.stop_changed.wait_for(lock, d.options.stream_keep_alive, [&] { return d.stopping; }))
            d.emitter->send_all(platform::StreamPiece(kEventStreamKeepAlive));
    });

    const std::string url = fmt::format("{}/#key={}", origin, d.key);
    if (d.options.on_ready) {
        d.options.on_ready(url);
    } else {
        std::printf("ui-server: %s\n", url.c_str());
        std::fflush(stdout);
    }
    if (d.options.after_ready) d.options.after_ready();
    d.server->run();
    {
        std::lock_guard lock(d.stop_mutex);
        d.stopping = true;
    }
    d.stop_changed.notify_all();
    keep_alive.join();
    return d.exit_code;
}

}  // namespace kestrun::host
