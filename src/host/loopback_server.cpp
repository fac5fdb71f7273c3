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
#include "host/page_security.h"
#include "host/text_assets.h"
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
        // Names are ours and never hold line breaks; refuse any that would split the frame.
        if (name.find_first_of("\r\n") != std::string_view::npos) return;
        std::string block = fmt::format("event: {}\ndata: {}\n\n", name,
                                        payload.dump(-1, ' ', false, json::error_handler_t::replace));
        std::lock_guard lock(mutex);
        for (auto& q : queues) q->blocks.push_back(block);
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
    std::string index_html;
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
    d.host_script = core_page_script(Transport::Http);
    for (const auto& script : context.module_scripts) d.host_script += script + "\n";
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
    const std::string csp = content_security_policy(*d.context.frontend, origin);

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
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
            response.status = 400;
            response.set_content("expected {\"cmd\": NAME, \"args\": {...}}", "text/plain");
            return;
        }
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        ReplyChannel reply([answer](bool ok, std::string text) { answer->set_value({ok, std::move(text)}); });
        d.bridge->call(body["cmd"].get<std::string>(), body.value("args", json::object()), Caller{"main", "main", true},
                       reply);
        auto [ok, text] = future.get();
        std::string out = ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", text)
                             : fmt::format("{{\"ok\":false,\"error\":{}}}", text);
        response.set_header("Cache-Control", "no-store");
        response.set_content(out, "application/json");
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
                    return sink.write(": connected\n\n", 13);
                }
                std::unique_lock lock(d.emitter->mutex);
                d.emitter->changed.wait_for(lock, std::chrono::seconds(15),
                                            [&] { return !queue->blocks.empty() || d.emitter->stopping; });
                if (d.emitter->stopping) return false;
                std::deque<std::string> blocks;
                blocks.swap(queue->blocks);
                lock.unlock();
                if (blocks.empty()) return sink.write(": keep-alive\n\n", 14);
                for (const auto& block : blocks)
                    if (!sink.write(block.data(), block.size())) return false;
                return true;
            },
            [&d, queue](bool) { d.emitter->detach(queue); });
    });

    server.Get("/__bridge/host.js", [&d](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(d.host_script, "text/javascript; charset=utf-8");
    });

    server.Get(R"(/.*)", [&d, csp](const httplib::Request& request, httplib::Response& response) {
        const EmbeddedFile* file = find_asset(*d.context.frontend, request.path);
        if (file == nullptr) {
            response.status = 404;
            response.set_content("not found", "text/plain");
            return;
        }
        auto bytes = decompress(*file);
        if (!bytes) {
            response.status = 500;
            response.set_content(bytes.error(), "text/plain");
            return;
        }
        if (file->path == "/index.html") {
            // The script interface runs before any script of the page.
            auto head = bytes->find("<head>");
            if (head != std::string::npos) bytes->insert(head + 6, "\n<script src=\"/__bridge/host.js\"></script>");
            response.set_header("Cache-Control", "no-store");
        }
        response.set_header("Content-Security-Policy", csp);
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_content(std::move(*bytes), std::string(file->mime));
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
