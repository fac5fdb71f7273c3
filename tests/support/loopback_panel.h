#pragma once
// The panel's loopback transport in-process, as the page reaches it: the real command
// table behind POST /__bridge/invoke and the event stream. Starts on a free port when
// made; stops when destroyed.
#include <httplib.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/commands.h"
#include "host/app_context.h"
#include "host/loopback_server.h"
#include "support/http_test_client.h"

namespace kestrun::testing {

class LoopbackPanel {
public:
    LoopbackPanel() {
        auto built = host::build_app_context(host::embedded_frontend());
        if (!built) throw std::runtime_error(built.error());
        context_ = std::make_unique<host::AppContext>(std::move(*built));
        context_->commands = command_table;
        std::promise<void> ready;
        host::LoopbackOptions options;
        options.on_ready = [&ready](const std::string&) { ready.set_value(); };
        server_ = std::make_unique<host::LoopbackServer>(*context_, options);
        serving_ = std::thread([this] { server_->run(); });
        ready.get_future().wait();
    }
    ~LoopbackPanel() {
        server_->stop(0);
        serving_.join();
    }
    LoopbackPanel(const LoopbackPanel&) = delete;
    LoopbackPanel& operator=(const LoopbackPanel&) = delete;

    int port() const { return server_->port(); }
    const std::string& key() const { return server_->key(); }

    // The transport's answer {"ok", "value"|"error"}, or null when none came.
    json invoke(const std::string& cmd, const json& args = json::object(), int read_timeout_seconds = 60) const {
        auto reply = post(cmd, args, read_timeout_seconds);
        return reply && reply->status == 200 ? json::parse(reply->body) : json();
    }
    // The raw reply, for tests that look at the text as sent.
    httplib::Result post(const std::string& cmd, const json& args, int read_timeout_seconds = 60) const {
        auto client = http_test_client(port());
        client.set_read_timeout(read_timeout_seconds);
        // The command named in a header, as the page's transport does.
        return client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key()}, {"X-Kestrun-Command", cmd}},
                           json({{"cmd", cmd}, {"args", args}}).dump(), "application/json");
    }

private:
    std::unique_ptr<host::AppContext> context_;
    std::unique_ptr<host::LoopbackServer> server_;
    std::thread serving_;
};

}  // namespace kestrun::testing
