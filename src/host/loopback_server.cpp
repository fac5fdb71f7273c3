#include "host/loopback_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fmt/format.h>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "host/bridge.h"
#include "host/page_protocol.h"
#include "host/page_security.h"
#include "platform/desktop.h"
#include "shell/command_table.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

// Events waiting for one connected event stream.
struct EventQueue {
    std::deque<std::string> blocks;
};

class StreamEmitter : public EventEmitter {
public:
    void emit(std::string_view name, const ordered_json& payload) override {
        auto block = event_stream_block(name, payload);
        if (!block) return;
        std::lock_guard lock(mutex);
        for (auto& q : queues) q->blocks.push_back(*block);
        changed.notify_all();
    }
    std::shared_ptr<EventQueue> attach() {
        auto q = std::make_shared<EventQueue>();
        std::lock_guard lock(mutex);
        queues.push_back(q);
        return q;
    }
    void detach(const std::shared_ptr<EventQueue>& q) {
        std::lock_guard lock(mutex);
        queues.remove(q);
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::list<std::shared_ptr<EventQueue>> queues;
    bool stopping = false;
};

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
    std::string key = new_invoke_key();
    httplib::Server server;
    std::shared_ptr<StreamEmitter> emitter = std::make_shared<StreamEmitter>();
    Dispatcher dispatcher{command_table()};
    std::unique_ptr<LoopbackWindow> window;
    std::unique_ptr<Bridge> bridge;
    int port = 0;
    std::atomic<int> exit_code{0};
    std::atomic<bool> listening{false};
    std::string host_script;

    Impl(const AppContext& c, LoopbackOptions o) : context(c), options(std::move(o)) {}

    bool host_allowed(const httplib::Request& request) const {
        const std::string host = request.get_header_value("Host");
        return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port) ||
               host == fmt::format("{}:{}", options.host, port);
    }
};

LoopbackServer::LoopbackServer(const AppContext& context, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
    auto& d = *impl_;
    d.window = std::make_unique<LoopbackWindow>(*this);
    d.bridge = std::make_unique<Bridge>(context, d.dispatcher, App{d.emitter}, *d.window,
                                        BridgeOptions{platform::open_with_default_handler});
    d.host_script = host_script_file(context);
}

LoopbackServer::~LoopbackServer() { stop(impl_->exit_code); }

int LoopbackServer::port() const { return impl_->port; }
const std::string& LoopbackServer::key() const { return impl_->key; }

void LoopbackServer::stop(int code) {
    impl_->exit_code = code;
    {
        std::lock_guard lock(impl_->emitter->mutex);
        impl_->emitter->stopping = true;
        impl_->emitter->changed.notify_all();
    }
    // A stop that comes before the accept loop runs would be lost: wait for it to start.
    while (impl_->listening && !impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->server.stop();
}

int LoopbackServer::run() {
    auto& d = *impl_;
    auto& server = d.server;
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(64 * 1024 * 1024);

    d.port = d.options.port == 0 ? server.bind_to_any_port(d.options.host)
                                 : (server.bind_to_port(d.options.host, d.options.port) ? d.options.port : -1);
    if (d.port <= 0) {
        std::fprintf(stderr, "ui-server: cannot listen on %s:%d\n", d.options.host.c_str(), d.options.port);
        return 1;
    }
    const std::string origin = fmt::format("http://{}:{}", d.options.host, d.port);
    auto page = std::make_shared<const PageProtocol>(*d.context.frontend, Transport::Http, origin);

    // Every request: the Host header must name this server (no DNS rebinding).
    server.set_pre_routing_handler([&d](const httplib::Request& request, httplib::Response& response) {
        if (d.host_allowed(request)) return httplib::Server::HandlerResponse::Unhandled;
        response.status = 403;
        response.set_content("forbidden", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post("/__bridge/invoke", [&d](const httplib::Request& request, httplib::Response& response) {
        if (!same_key(d.key, request.get_header_value("X-Kestrun-Key"))) {
            response.status = 403;
            response.set_content("forbidden", "text/plain");
            return;
        }
        auto call = read_invoke_request(request.body);
        if (!call) {
            response.status = 400;
            response.set_content("expected {\"cmd\": NAME, \"args\": {...}}", "text/plain");
            return;
        }
        auto answer = std::make_shared<std::promise<std::string>>();
        auto future = answer->get_future();
        ReplyChannel reply([answer](bool ok, std::string text) { answer->set_value(invoke_envelope(ok, text)); });
        d.bridge->call(call->cmd, std::move(call->args), Caller{"main", "main", true}, reply);
        response.set_header("Cache-Control", "no-store");
        response.set_content(future.get(), "application/json");
    });

    server.Get("/__bridge/events", [&d](const httplib::Request& request, httplib::Response& response) {
        if (!same_key(d.key, request.get_param_value("key"))) {
            response.status = 403;
            response.set_content("forbidden", "text/plain");
            return;
        }
        auto queue = d.emitter->attach();
        response.set_header("Cache-Control", "no-store");
        response.set_chunked_content_provider(
            "text/event-stream",
            [&d, queue, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    return sink.write(kEventStreamOpened.data(), kEventStreamOpened.size());
                }
                std::unique_lock lock(d.emitter->mutex);
                d.emitter->changed.wait_for(lock, std::chrono::seconds(15),
                                            [&] { return !queue->blocks.empty() || d.emitter->stopping; });
                if (d.emitter->stopping) return false;
                std::deque<std::string> blocks;
                blocks.swap(queue->blocks);
                lock.unlock();
                if (blocks.empty()) return sink.write(kEventStreamKeepAlive.data(), kEventStreamKeepAlive.size());
                for (const auto& block : blocks)
                    if (!sink.write(block.data(), block.size())) return false;
                return true;
            },
            [&d, queue](bool) { d.emitter->detach(queue); });
    });

    server.Get(std::string(kHostScriptPath), [&d](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(d.host_script, "text/javascript; charset=utf-8");
    });

    server.Get(R"(/.*)", [page](const httplib::Request& request, httplib::Response& response) {
        auto asset = page->asset(request.path, accepts_brotli(request.get_header_value("Accept-Encoding")));
        // A found file leaves the status to the server (206 for a range request).
        if (asset.status != 200) response.status = asset.status;
        for (const auto& [name, value] : asset.headers) response.set_header(name, value);
        if (asset.body.empty()) {
            response.set_content("", asset.mime);
            return;
        }
        // The bytes go out as they are: the server compresses a body it holds, never one
        // given by a provider of known length. The protocol keeps them while it lives.
        response.set_content_provider(asset.body.size(), asset.mime,
                                      [page, body = asset.body](size_t offset, size_t length, httplib::DataSink& sink) {
                                          return sink.write(body.data() + offset, length);
                                      });
    });

    d.listening = true;
    const std::string url = fmt::format("{}/#key={}", origin, d.key);
    if (d.options.on_ready) {
        d.options.on_ready(url);
    } else {
        std::printf("ui-server: %s\n", url.c_str());
        std::fflush(stdout);
    }
    server.listen_after_bind();
    d.listening = false;
    return d.exit_code;
}

}  // namespace kestrun::host
