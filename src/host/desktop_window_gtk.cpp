// The window module (window_module.h): GTK 3 with a WebKitGTK web view, built into
// "kestrun-window.so" and loaded by the panel when it opens a window. The front end is
// served from the private scheme kestrun-ui://app/; the script interface is injected into
// our own top frame only and every call must carry the per-launch key (the panel checks
// it); the view never navigates away from the scheme. Everything that is not toolkit is
// asked of the panel (WindowPanel).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "host/page_probe.h"
#include "host/window_fit.h"
#include "host/window_module.h"

namespace kestrun::host {

namespace {

constexpr const char* kScheme = "kestrun-ui";
constexpr const char* kPageUri = "kestrun-ui://app/index.html";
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

class WebViewWindow final : public WindowToolkit {
public:
    explicit WebViewWindow(WindowPanel& panel) : panel_(panel) {}

    int run() override;
    void post(std::function<void()> fn) override { on_main_loop(std::move(fn)); }
    void run_script(const std::string& script) override {
        if (!view_) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
    void set_title(const std::string& title) override {
        if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    }
    void close(int code) override;
    void show_dialog(const std::string& text, bool ask, std::function<void(bool)> done) override;
    void focus_existing() override {
        if (!window_) return;
        gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_present(GTK_WINDOW(window_));
    }

private:
    void build_window();
    void place_window();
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
    static gboolean on_first_map(GtkWidget* widget, GdkEvent*, gpointer self);

    WindowPanel& panel_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    int exit_code_ = 0;
    bool closing_ = false;
    int crash_reloads_ = 0;
    std::optional<ScreenArea> area_;  // the work area the window opened on, when known
    bool mapped_once_ = false;
    PageProbe probe_;  // a test hook; does nothing in a build without test hooks
};

bool WebViewWindow::page_is_ours() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && g_str_has_prefix(uri, "kestrun-ui://app/");
}

void WebViewWindow::serve_scheme(WebKitURISchemeRequest* request, gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = self->panel_.asset(path ? path : "/");
    if (asset.status != 200) {
        GError* error = g_error_new(g_quark_from_static_string("kestrun-ui"), asset.status, "%.*s",
                                    static_cast<int>(asset.body.size()), asset.body.data());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The body is the panel's: kept for the life of the window, or by its owner, which the
    // stream holds until WebKit has read it. No copy either way.
    GBytes* data = asset.owner
                       ? g_bytes_new_with_free_func(asset.body.data(), asset.body.size(),
                                                    [](gpointer owner) {
                                                        delete static_cast<std::shared_ptr<const std::string>*>(owner);
                                                    },
                                                    new std::shared_ptr<const std::string>(asset.owner))
                       : g_bytes_new_static(asset.body.data(), asset.body.size());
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

gboolean WebViewWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    char* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The answer may come from a pool thread: hand it to the main loop.
    self->panel_.invoke(text, self->page_is_ours(), [reply, js](bool refused, std::string answer) {
        on_main_loop([reply, js, refused, answer = std::move(answer)] {
            if (refused) {
                webkit_script_message_reply_return_error_message(reply, answer.c_str());
            } else {
                JSCValue* result = jsc_value_new_string(js, answer.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
    return TRUE;
}

gboolean WebViewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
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
        self->panel_.open_external(target);
    return TRUE;
}

void WebViewWindow::show_dialog(const std::string& text, bool ask, std::function<void(bool)> done) {
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), panel_.app_name().c_str());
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

gboolean WebViewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    if (self->closing_) return FALSE;
    if (self->panel_.close_requested() == CloseAction::CloseNow) {
        self->close(0);
        return TRUE;
    }
    const auto wait = self->panel_.close_fallback();
    g_timeout_add(static_cast<guint>(wait.count()),
                  +[](gpointer data) -> gboolean {
                      static_cast<WebViewWindow*>(data)->close(0);  // the page did not close in time
                      return G_SOURCE_REMOVE;
                  },
                  self);
    return TRUE;
}

void WebViewWindow::close(int code) {
    if (closing_) return;
    closing_ = true;
    exit_code_ = code;
    gtk_main_quit();
}

void WebViewWindow::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    std::fprintf(stderr, "[Panel] web process ended (%s)\n",
                 reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory or terminated");
    // An end the view was asked for is no crash, unless the page probe asked for it to
    // play one.
    const bool unexpected = reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API || self->probe_.ended_web_process();
    if (unexpected && self->crash_reloads_ < kMaxCrashReloads) {
        ++self->crash_reloads_;
        webkit_web_view_load_uri(view, kPageUri);
        return;
    }
    // Give up: a non-zero end lets the watchdog start a fresh panel.
    self->close(3);
}

// The page's downloads (an anchor with a download name on a blob address, such as the
// debug log) are saved into the user's download folder under their own base name, never
// over an existing file.
void WebViewWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self_raw) {
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer data) -> gboolean {
                         auto* self = static_cast<WebViewWindow*>(data);
                         auto path = self->panel_.download_path(suggested ? suggested : "");
                         if (!path) {
                             std::fprintf(stderr, "[Panel] download refused: %s\n", path.error().c_str());
                             webkit_download_cancel(d);
                             return TRUE;
                         }
                         gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
                         webkit_download_set_allow_overwrite(d, FALSE);
                         if (uri) webkit_download_set_destination(d, uri);
                         else webkit_download_cancel(d);
                         g_free(uri);
                         return TRUE;
                     }),
                     self_raw);
}

// The work area (the monitor less its panels and docks) of the monitor the window opens
// on: the one under the pointer, as the toolkit's own centring chooses, else the primary.
std::optional<ScreenArea> opening_work_area() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = nullptr;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return ScreenArea{area.x, area.y, area.width, area.height};
}

// The size the description asks for where the work area holds it, else the largest that
// fits (never below the minimum), centred when the description centres the window.
void WebViewWindow::place_window() {
    const auto& w = panel_.window_record();
    area_ = opening_work_area();
    if (!area_) {
        gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
        if (w.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
        return;
    }
    const auto placed = fit_window(*area_, {w.width, w.height}, {w.min_width, w.min_height});
    gtk_window_set_default_size(GTK_WINDOW(window_), placed.width, placed.height);
    if (w.center) gtk_window_move(GTK_WINDOW(window_), placed.x, placed.y);
}

// Once the window manager has framed the window, the frame (title bar, borders) is known:
// the outer window is fitted again so it too lies on the work area.
gboolean WebViewWindow::on_first_map(GtkWidget* widget, GdkEvent*, gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    if (self->mapped_once_) return FALSE;
    self->mapped_once_ = true;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk || !self->area_) return FALSE;
    GdkRectangle outer{};
    gdk_window_get_frame_extents(gdk, &outer);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    const FrameExtents frame{x - outer.x, outer.x + outer.width - x - width, y - outer.y,
                             outer.y + outer.height - y - height};
    if (frame.left == 0 && frame.right == 0 && frame.top == 0 && frame.bottom == 0) return FALSE;
    const auto& w = self->panel_.window_record();
    const auto placed = fit_window(*self->area_, {w.width, w.height}, {w.min_width, w.min_height}, frame);
    if (placed.width != width || placed.height != height)
        gtk_window_resize(GTK_WINDOW(widget), placed.width, placed.height);
    if (w.center) gtk_window_move(GTK_WINDOW(widget), placed.x, placed.y);
    return FALSE;
}

void WebViewWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_raw) {
    auto* self = static_cast<WebViewWindow*>(self_raw);
    if (event == WEBKIT_LOAD_FINISHED) self->probe_.page_loaded(self->view_, self->window_);
}

void WebViewWindow::build_window() {
    const std::string base = panel_.web_data_dir();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (base + "/data").c_str(), "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, kScheme, &WebViewWindow::serve_scheme, this, nullptr);
    g_signal_connect(web_context, "download-started", G_CALLBACK(&WebViewWindow::on_download_started), this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrun", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kestrun", G_CALLBACK(&WebViewWindow::on_message),
                     this);
    // Our own top frame only.
    const gchar* allow[] = {"kestrun-ui://app/*", nullptr};
    for (const auto& source : panel_.page_scripts()) {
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
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebViewWindow::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebViewWindow::on_crashed), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebViewWindow::on_load_changed), this);
    // The page starts loading now; the window is made while the web process starts.
    webkit_web_view_load_uri(view_, kPageUri);

    const auto& w = panel_.window_record();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
    place_window();
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(panel_.icon_rgba(), GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize,
                                               kWindowIconSize, kWindowIconSize * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WebViewWindow::on_delete), this);
    g_signal_connect(window_, "map-event", G_CALLBACK(&WebViewWindow::on_first_map), this);
    gtk_widget_show_all(window_);
    if (w.focus) gtk_window_present(GTK_WINDOW(window_));
}

int WebViewWindow::run() {
    build_window();
    gtk_main();
    // The window goes with the loop, here on the main thread; what stays is inert.
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    return exit_code_;
}

}  // namespace

}  // namespace kestrun::host

extern "C" __attribute__((visibility("default"))) kestrun::host::WindowToolkit* kestrun_window_module_open(
    int version, kestrun::host::WindowPanel* panel, std::string* error) {
    if (version != kestrun::host::kWindowModuleVersion) {
        *error = "the window module belongs to another build of the panel";
        return nullptr;
    }
    // Without a GPU render node (virtual displays, Xvfb) WebKit's DMA-BUF renderer paints
    // nothing: fall back to its shared-memory renderer there.
    if (!g_file_test("/dev/dri", G_FILE_TEST_EXISTS)) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr)) {
        *error = "cannot open the display; start with --serve-ui to use a browser";
        return nullptr;
    }
    return new kestrun::host::WebViewWindow(*panel);
}
