// The bare WebKitGTK 4.1 host the benchmark holds the panel's window against: a private
// scheme serving one page, an injected script interface, a message handler that answers
// at once. KESTRUN_HOST_PROBE=bench behaves as the panel's page probe in that mode.
// BARE_HOST_DIST=<folder> serves that folder instead of the empty page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <cstdio>
#include <cstring>

static const char* kPage = "<!doctype html><html><head><title>bare</title></head><body>bare host</body></html>";
static const char* kInterface = "window.__KESTRUN_HOST__ = { invoke: (cmd, args) => window.webkit.messageHandlers"
    ".bare.postMessage(JSON.stringify({ cmd, args: args || {} })).then(t => { const r = JSON.parse(t);"
    " if (r.ok) return r.value; throw r.error; }) };";
static const char* kFirst = "await window.__KESTRUN_HOST__.invoke('test_invoke'); return 'answered';";
// The round trips wait as the panel's probe does, for the page's start-up to settle.
static const char* kRoundTrips = "await new Promise(r => setTimeout(r, 3000));"
    " const t = []; const b = performance.now(); for (let i = 0; i < 10000; i++) {"
    " const s = performance.now(); await window.__KESTRUN_HOST__.invoke('test_invoke'); t.push(performance.now() - s); }"
    " const mean = (performance.now() - b) / t.length; t.sort((a, b) => a - b);"
    " return JSON.stringify({ calls: t.length, mean_ms: mean, median_ms: t[5000], p90_ms: t[9000] });";

// With BARE_HOST_DIST set, the files of that folder (the panel's dist/) instead of the
// empty page: the same page's own work, the bare bridge.
static const char* mime_of(const char* path) {
    struct { const char* ext; const char* mime; } kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".woff2", "font/woff2"}, {".json", "application/json"}};
    for (const auto& k : kinds)
        if (g_str_has_suffix(path, k.ext)) return k.mime;
    return "application/octet-stream";
}
static void serve(WebKitURISchemeRequest* request, gpointer) {
    if (const char* dist = g_getenv("BARE_HOST_DIST")) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        char* file = g_build_filename(dist, path && strcmp(path, "/") ? path : "/index.html", nullptr);
        gchar* data = nullptr;
        gsize size = 0;
        if (g_file_get_contents(file, &data, &size, nullptr)) {
            GInputStream* stream = g_memory_input_stream_new_from_data(data, size, g_free);
            webkit_uri_scheme_request_finish(request, stream, size, mime_of(file));
            g_object_unref(stream);
        } else {
            GError* error = g_error_new_literal(g_quark_from_static_string("bare"), 404, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        }
        g_free(file);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, strlen(kPage), nullptr);
    webkit_uri_scheme_request_finish(request, stream, strlen(kPage), "text/html");
    g_object_unref(stream);
}
static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":true,\"value\":\"Invoke is working!\"}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}
static void printed(GObject* view, GAsyncResult* result, gpointer next) {
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    char* text = value ? jsc_value_to_string(value) : nullptr;
    std::printf("host-probe: bench %s\n", text ? text : "?");
    std::fflush(stdout);
    g_free(text);
    if (next) webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), (const char*)next, -1, nullptr,
                                                             nullptr, nullptr, nullptr, printed, nullptr);
}
static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED)
        webkit_web_view_call_async_javascript_function(view, kFirst, -1, nullptr, nullptr, nullptr, nullptr, printed,
                                                       (gpointer)kRoundTrips);
}
static gboolean on_input(GIOChannel*, GIOCondition, gpointer) { gtk_main_quit(); return G_SOURCE_REMOVE; }

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
    WebKitUserScript* script = webkit_user_script_new(kInterface, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    g_io_add_watch(g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
    gtk_main();
    return 0;
}
