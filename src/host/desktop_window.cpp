// The panel's side of the desktop window: loading the window module, bringing it forward
// on a later start, and everything the window asks for that is not toolkit (window_module.h).
#include "host/desktop_window.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "host/bridge.h"
#include "host/io_module_check.h"
#include "host/module_path.h"
#include "host/page_protocol.h"
#include "host/page_security.h"
#include "host/startup_trace.h"
#include "host/window_module.h"
#include "platform/desktop.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "shell/command_table.h"
#include "shell/page_key.h"
#include "shell/process_roles.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

Result<WindowModuleOpen> load_window_module() {
    auto library = TRY(platform::DynamicLibrary::open(TRY(module_path(kWindowModuleFile))));
    void* entry = TRY(library.symbol(std::string(kWindowModuleEntry)));
    return reinterpret_cast<WindowModuleOpen>(entry);
}

std::shared_future<Result<WindowModuleOpen>>& module_loading() {
    static std::once_flag started;
    static std::shared_future<Result<WindowModuleOpen>> loading;
    std::call_once(started, [] { loading = std::async(std::launch::async, load_window_module).share(); });
    return loading;
}

// The start-up steps met more than once, marked the first time only.
enum class StartupStep { PageRequested, FirstAnswer };
void startup_mark_once(StartupStep step) {
    static std::once_flag page_requested, first_answer;
    if (step == StartupStep::PageRequested) std::call_once(page_requested, [] { startup_mark("page requested"); });
    else std::call_once(first_answer, [] { startup_mark("first command answered"); });
}

class PanelSide;

// Native events, from any thread, delivered on the window's main loop while it runs.
// The events are those of the event stream and under the same limit (EventEmitter), so
// the window and a browser get the same ones.
class WindowEmitter : public EventEmitter {
public:
    std::shared_ptr<WindowToolkit> toolkit;  // set before the window runs, kept after
    std::atomic<PanelSide*> panel{nullptr};

protected:
    void deliver(std::string_view name, const ordered_json& payload, std::string data) override;
};

class PanelSide final : public WindowPanel, public HostWindow {
public:
    explicit PanelSide(const AppContext& context)
        : context_(context), page_(*context.frontend, Transport::WebKit, kPageOrigin) {}

    void start(std::shared_ptr<WindowToolkit> toolkit) {
        toolkit_ = toolkit.get();
        emitter_->toolkit = std::move(toolkit);
        bridge_ = std::make_unique<Bridge>(context_, dispatcher_, App{emitter_}, *this,
                                           BridgeOptions{platform::open_with_default_handler});
        emitter_->panel = this;
    }
    void stop() { emitter_->panel = nullptr; }

    // Main loop only.
    void deliver(const std::string& name, const ordered_json& payload) {
        if (!bridge_ || bridge_->listeners(name) == 0) return;
        toolkit_->run_script(event_script(name, payload));
    }

    // HostWindow: calls may come from pool threads.
    void set_title(const std::string& title) override {
        toolkit_->post([this, title] { toolkit_->set_title(title); });
    }
    void destroy() override {
        toolkit_->post([this] { toolkit_->close(0); });
    }
    bool has_dialogs() const override { return true; }
    void message(const std::string& text, std::function<void()> done) override {
        toolkit_->post([this, text, done] { toolkit_->show_dialog(text, false, [done](bool) { done(); }); });
    }
    void confirm(const std::string& text, std::function<void(bool)> done) override {
        toolkit_->post([this, text, done] { toolkit_->show_dialog(text, true, done); });
    }
    void exit(int code) override {
        toolkit_->post([this, code] { toolkit_->close(code); });
    }

    // WindowPanel
    const WindowRecord& window_record() const override { return context_.window; }
    const std::string& app_name() const override { return context_.package.name; }
    const uint8_t* icon_rgba() const override { return context_.window_icon_rgba; }
    std::vector<std::string> page_scripts() const override {
        return host::page_scripts(context_, Transport::WebKit, key_);
    }
    PageAsset asset(std::string_view path) const override {
        startup_mark_once(StartupStep::PageRequested);
        return page_.asset(path);
    }
    void invoke(std::string_view text, bool from_own_page,
                std::function<void(bool refused, std::string text)> answer) override {
        auto message = read_invoke_request(std::string(text));
        if (!message || !message->key || !same_key(key_, *message->key)) {
            answer(true, "forbidden");
            return;
        }
        ReplyChannel channel([answer](bool ok, std::string reply) {
            startup_mark_once(StartupStep::FirstAnswer);
            answer(false, invoke_envelope(ok, reply));
        });
        bridge_->call(message->cmd, std::move(message->args), Caller{"main", "main", from_own_page}, channel);
    }
    CloseAction close_requested() override {
        // The page owns closing when it listens for the request; it then destroys the window.
        if (bridge_->listeners(kCloseRequestedEvent) == 0 || close_requested_) return CloseAction::CloseNow;
        close_requested_ = true;
        deliver(std::string(kCloseRequestedEvent), json::object());
        return CloseAction::AskedThePage;
    }
    std::chrono::milliseconds close_fallback() const override {
        return settings::milliseconds("CLOSE_FALLBACK_MS", settings::IfZero::UseDefault);
    }
    void open_external(const std::string& url) override { platform::open_with_default_handler(url); }
    std::string web_data_dir() override {
        // Persistent web data (local storage of the language, theme and account stores) in
        // a private folder of the user's data directory.
        auto data_home = platform::local_data_dir();
        const auto base = (data_home ? *data_home : std::filesystem::path("/nonexistent")) / "kestrun-panel/webview";
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::filesystem::permissions(base.parent_path(), std::filesystem::perms::owner_all, ec);
        std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
        return base.string();
    }
    Result<std::string> download_path(const std::string& suggested) override {
        auto folder = TRY(platform::download_dir());
        return platform::unused_file_name(folder, suggested).string();
    }

private:
    const AppContext& context_;
    PageProtocol page_;
    std::shared_ptr<WindowEmitter> emitter_ = std::make_shared<WindowEmitter>();
    Dispatcher dispatcher_{context_.commands()};
    std::unique_ptr<Bridge> bridge_;
    std::string key_ = shell::new_page_key();
    WindowToolkit* toolkit_ = nullptr;
    bool close_requested_ = false;
};

void WindowEmitter::deliver(std::string_view name, const ordered_json& payload, std::string) {
    // The toolkit's post works from any thread and after the loop ended (then nothing runs).
    if (!toolkit) return;
    toolkit->post([this, name = std::string(name), payload] {
        if (auto* p = panel.load()) p->deliver(name, payload);
    });
}

}  // namespace

void preload_window_module() { module_loading(); }

int run_desktop_window(const AppContext& context, PanelInstance& instance) {
    preload_window_module();
    run_start_tasks_in_background(context.commands());

    const auto& open = module_loading().get();
    if (!open) {
        return shell::cannot_start_here(fmt::format(
            "[Panel] cannot open a window ({}); start with --serve-ui to use a browser", open.error()));
    }
    startup_mark("window module loaded");
    PanelSide panel(context);
    std::string error;
    std::shared_ptr<WindowToolkit> toolkit((*open)(kWindowModuleVersion, &panel, &error));
    // No display, or a window module of another build.
    if (!toolkit) return shell::cannot_start_here("[Panel] " + error);
    startup_mark("toolkit ready");
    panel.start(toolkit);
    instance.set_focus([toolkit] { toolkit->post([toolkit] { toolkit->focus_existing(); }); });
    // The io module's check; a failure closes the window with its exit code.
    auto io_check = start_io_module_check([&panel](int code) { panel.exit(code); });
    int code = toolkit->run();
    if (io_check.joinable()) io_check.join();
    instance.set_focus(nullptr);  // no hand-over reaches the window once it is gone
    panel.stop();
    return code;
}

}  // namespace kestrun::host
