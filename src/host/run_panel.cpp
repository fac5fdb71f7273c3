// A headless panel that speaks its commands over standard input and output, used until
// the window host is in place: one JSON object per line in ({"id", "cmd", "args"}), one
// per line out ({"id", "ok", "value"} for answers, {"event", "payload"} for events).
#include "host/run_panel.h"

#include <condition_variable>
#include <iostream>
#include <mutex>

#include "shell/dispatcher.h"

namespace kestrun {

namespace {

std::mutex out_mutex;

void write_line(const json& message) {
    std::lock_guard lock(out_mutex);
    std::cout << message.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

class StdoutEmitter : public EventEmitter {
public:
    void emit(std::string_view name, const json& payload) override {
        write_line({{"event", name}, {"payload", payload}});
    }
    void emit_ordered(std::string_view name, const ordered_json& payload) override {
        ordered_json message{{"event", name}, {"payload", payload}};
        std::lock_guard lock(out_mutex);
        std::cout << message.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << std::endl;
    }
};

}  // namespace

int run_panel(const std::vector<std::string>&) {
    Dispatcher dispatcher(command_table());
    App app{std::make_shared<StdoutEmitter>()};
    std::mutex pending_mutex;
    std::condition_variable pending_done;
    int pending = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            write_line({{"error", "expected {\"id\", \"cmd\", \"args\"}"}});
            continue;
        }
        json id = request.value("id", json());
        Call call;
        call.name = request["cmd"].get<std::string>();
        call.args = request.value("args", json::object());
        call.app = app;
        {
            std::lock_guard lock(pending_mutex);
            ++pending;
        }
        call.reply = ReplyChannel([&, id](bool ok, std::string text) {
            write_line({{"id", id}, {"ok", ok}, {"value", json::parse(text, nullptr, false)}});
            std::lock_guard lock(pending_mutex);
            if (--pending == 0) pending_done.notify_all();
        });
        dispatcher.dispatch(std::move(call));
    }
    // End of input: answer what is still running before leaving.
    std::unique_lock lock(pending_mutex);
    pending_done.wait(lock, [&] { return pending == 0; });
    return 0;
}

}  // namespace kestrun
