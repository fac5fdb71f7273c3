// The desktop window: GTK 3 with a WebKitGTK web view. The front end is served from the
// private scheme kestrun-ui://app/; the script interface is injected into our own top
// frame only and every call must carry the per-launch key; events from any thread are
// moved to the main loop; the view never navigates away from the scheme.
#include "host/desktop_window.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "host/bridge.h"
#include "host/page_probe.h"
#include "host/page_protocol.h"
#include "host/page_security.h"
#include "host/single_instance.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "shell/settings.h"

namespace kestrun::host {

namespace {

constexpr const char* kScheme = "kestrun-ui";
constexpr const char* kOrigin = "kestrun-ui://app";
constexpr int kMaxCrashReloads = 3;

// Runs a function on the GTK main loop, from any thread.
void on_main_loop(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkHost;

class MainLoopEmitter : public EventEmitter {
public:
    void emit(std::string_view name, const ordered_json& payload) override;
    std::atomic<GtkHost*> host{nullptr};
};

class GtkHost : public HostWindow {
public:
    GtkHost(const AppContext& context) : context_(context) {}

    int run(const std::vector<std::string>& args);
    void deliver(const std::string& name, const ordered_json& payload);  // main loop only

    // HostWindow: calls may come from pool threads.
    void set_title(const std::string& title) override {
        on_main_loop([this, title] {
            if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        });
    }
    void destroy() override {
        on_main_loop([this] { close_now(0); });
    }
    bool has_dialogs() const override { return true; }
    void message(const std::string& text, std::function<void()> done) override {
        on_main_loop([this, text, done] { show_dialog(text, false, [done](bool) { done(); }); });
    }
    void confirm(const std::string& text, std::function<void(bool)> done) override {
        on_main_loop([this, text, done] { show_dialog(text, true, done); });
    }
    void exit(int code) override {
        on_main_loop([this, code] { close_now(code); });
    }

    void focus_existing() {
        if (!window_) return;
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
        std::fputs("[Panel] Another instance tried to start - focusing existing window\n", stderr);
    }

private:
    void build_window();
    void close_now(int code);
    void show_dialog(const std::string& text, bool ask, std::function<void(bool)> done);
    bool page_is_ours() const;

    static void serve_scheme(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);

    const AppContext& context_;
    std::shared_ptr<MainLoopEmitter> emitter_ = std::make_shared<MainLoopEmitter>();
    Dispatcher dispatcher_{command_table()};
    std::unique_ptr<Bridge> bridge_;
    std::string key_ = new_invoke_key();
    std::optional<PageProtocol> page_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int exit_code_ = 0;
    bool close_requested_ = false;
    bool closing_ = false;
    int crash_reloads_ = 0;
    PageProbe probe_;  // a test hook; does nothing in a build without test hooks
};

void MainLoopEmitter::emit(std::string_view name, const ordered_json& payload) {
    on_main_loop([this, name = std::string(name), payload] {
        if (auto* h = host.load()) h->deliver(name, payload);
    });
}

void GtkHost::deliver(const std::string& name, const ordered_json& payload) {
    if (!view_ || !bridge_ || bridge_->listeners(name) == 0) return;
    const std::string script = event_script(name, payload);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool GtkHost::page_is_ours() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && g_str_has_prefix(uri, "kestrun-ui://app/");
}

void GtkHost::serve_scheme(WebKitURISchemeRequest* request, gpointer self_raw) {
    auto* self = static_cast<GtkHost*>(self_raw);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->page_->asset(path ? path : "/");
    if (asset.status != 200) {
        GError* error = g_error_new_literal(g_quark_from_static_string("kestrun-ui"), asset.status, asset.body.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* data = g_bytes_new(asset.body.data(), asset.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
    // The response takes the bare MIME type; the charset travels in the header.
    webkit_uri_scheme_response_set_content_type(response, std::string(media_type(asset.mime)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset.mime.c_str());
    for (const auto& [name, value] : asset.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_raw) {
    auto* self = static_cast<GtkHost*>(self_raw);
    char* raw = jsc_value_to_string(value);
    auto message = read_invoke_request(raw ? raw : "");
    g_free(raw);
    if (!message || !message->key || !same_key(self->key_, *message->key)) {
        webkit_script_message_reply_return_error_message(reply, "forbidden");
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The answer may come from a pool thread: hand it to the main loop.
    ReplyChannel channel([reply, js](bool ok, std::string text) {
        on_main_loop([reply, js, out = invoke_envelope(ok, text)] {
            JSCValue* answer = jsc_value_new_string(js, out.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    Caller caller{"main", "main", self->page_is_ours()};
    self->bridge_->call(message->cmd, std::move(message->args), caller, channel);
    return TRUE;
}

gboolean GtkHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with("kestrun-ui://app/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    if (target.starts_with("about:blank") || target.starts_with("blob:kestrun-ui://app/")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Anything else leaves through the desktop's handler, never in this view.
    webkit_policy_decision_ignore(decision);
    if (webkit_navigation_action_is_user_gesture(action) &&
        (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")))
        platform::open_with_default_handler(target);
    return TRUE;
}

void GtkHost::show_dialog(const std::string& text, bool ask, std::function<void(bool)> done) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), context_.package.name.c_str());
    auto* heap = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                              (*static_cast<std::function<void(bool)>*>(data))(response == GTK_RESPONSE_OK);
                              gtk_widget_destroy(GTK_WIDGET(d));
                          }),
                          heap, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show(dialog);
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer self_raw) {
    auto* self = static_cast<GtkHost*>(self_raw);
    if (self->closing_) return FALSE;
    // The page owns closing when it listens for the request; it then destroys the window.
    if (self->bridge_->listeners(kCloseRequestedEvent) == 0 || self->close_requested_) {
        self->close_now(0);
        return TRUE;
    }
    self->close_requested_ = true;
    self->deliver(std::string(kCloseRequestedEvent), json::object());
    const auto wait = settings::milliseconds("CLOSE_FALLBACK_MS", settings::IfZero::UseDefault);
    g_timeout_add(static_cast<guint>(wait.count()),
                  +[](gpointer data) -> gboolean {
                      static_cast<GtkHost*>(data)->close_now(0);  // the page did not close in time
                      return G_SOURCE_REMOVE;
                  },
                  self);
    return TRUE;
}

void GtkHost::close_now(int code) {
    if (closing_) return;
    closing_ = true;
    exit_code_ = code;
    gtk_main_quit();
}

void GtkHost::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_raw) {
    auto* self = static_cast<GtkHost*>(self_raw);
    std::fprintf(stderr, "[Panel] web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && self->crash_reloads_ < kMaxCrashReloads) {
        ++self->crash_reloads_;
        webkit_web_view_load_uri(view, "kestrun-ui://app/index.html");
        return;
    }
    // Give up: a non-zero end lets the watchdog start a fresh panel.
    self->close_now(3);
}

// The page's downloads (an anchor with a download name on a blob address, such as the
// debug log) are saved into the user's download folder under their own base name, never
// over an existing file.
void GtkHost::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                         auto folder = platform::download_dir();
                         if (!folder) {
                             std::fprintf(stderr, "[Panel] download refused: %s\n", folder.error().c_str());
                             webkit_download_cancel(d);
                             return TRUE;
                         }
                         auto path = platform::unused_file_name(*folder, suggested ? suggested : "");
                         gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
                         webkit_download_set_allow_overwrite(d, FALSE);
                         if (uri) webkit_download_set_destination(d, uri);
                         else webkit_download_cancel(d);
                         g_free(uri);
                         return TRUE;
                     }),
                     nullptr);
}

void GtkHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_raw) {
    auto* self = static_cast<GtkHost*>(self_raw);
    if (event == WEBKIT_LOAD_FINISHED) self->probe_.page_loaded(self->view_, self->window_);
}

void GtkHost::build_window() {
    // Persistent web data (local storage of the language, theme and account stores) in a
    // private folder of the user's data directory.
    auto data_home = platform::local_data_dir();
    std::string base = (data_home ? *data_home : std::filesystem::path("/nonexistent")) / "kestrun-panel/webview";
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    std::filesystem::permissions(std::filesystem::path(base).parent_path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(base, std::filesystem::perms::owner_all, ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &GtkHost::serve_scheme, this, nullptr);
    g_signal_connect(web_context, "download-started", G_CALLBACK(&GtkHost::on_download_started), this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrun", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrun", G_CALLBACK(&GtkHost::on_message), this);
    // Our own top frame only.
    const gchar* allow[] = {"kestrun-ui://app/*", nullptr};
    for (const auto& source : page_scripts(context_, Transport::WebKit, key_)) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(web_context);
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(view_settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(view_settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHost::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHost::on_crashed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkHost::on_load_changed), this);

    const auto& w = context_.window;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.window_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHost::on_delete), this);
    webkit_web_view_load_uri(view_, "kestrun-ui://app/index.html");
    gtk_widget_show_all(window_);
    if (w.focus) gtk_window_present(GTK_WINDOW(window_));
}

int GtkHost::run(const std::vector<std::string>&) {
    page_.emplace(*context_.frontend, Transport::WebKit, kOrigin);
    bridge_ = std::make_unique<Bridge>(context_, dispatcher_, App{emitter_}, *this,
                                       BridgeOptions{platform::open_with_default_handler});
    emitter_->host = this;
    build_window();
    gtk_main();
    emitter_->host = nullptr;
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    return exit_code_;
}

}  // namespace

int run_desktop_window(const AppContext& context, const std::vector<std::string>& args) {
    // One panel per user: hand over to a running one before any window opens.
    char cwd[4096];
    HandOver self{getcwd(cwd, sizeof cwd) ? cwd : "", args};
    SingleInstance::Role role = SingleInstance::Role::Second;
    SingleInstanceOptions options;
    options.identifier = context.identifier;
    auto instance = SingleInstance::acquire(options, self, role);
    if (!instance) std::fprintf(stderr, "[Panel] single instance unavailable: %s\n", instance.error().c_str());
    if (instance && role == SingleInstance::Role::HandedOver) return 0;

    // Without a GPU render node (virtual displays, Xvfb) WebKit's DMA-BUF renderer paints
    // nothing: fall back to its shared-memory renderer there.
    std::error_code ec;
    if (!std::filesystem::exists("/dev/dri", ec)) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "[Panel] cannot open the display; start with --serve-ui to use a browser\n");
        return 1;
    }
    GtkHost host(context);
    if (instance && role == SingleInstance::Role::First)
        (*instance)->serve([&host](HandOver) { on_main_loop([&host] { host.focus_existing(); }); });
    int code = host.run(args);
    instance = fail("");  // stop serving hand-overs before the host goes away
    return code;
}

}  // namespace kestrun::host
