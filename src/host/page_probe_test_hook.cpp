// The window module's page probe (see page_probe.h); a test hook, built only with
// KESTRUN_TEST_HOOKS.
#include "host/page_probe.h"

#include <cstdio>
#include <functional>
#include <memory>

#include "base/json_limits.h"
#include "base/outcome.h"

namespace kestrun::host {

namespace {

constexpr int kStandardInput = 0;

// Reports what the page sees: its origin, the injected interface's answer, local storage
// across runs, the content-security policy (an inserted inline script, eval), the refusal
// of a call without the invoke key, the theme, and a download of the page's own.
constexpr const char* kProbeScript = R"JS(
        const host = window.__KESTRUN_HOST__;
        const answer = host ? await host.invoke("test_invoke") : null;
        const stored = localStorage.getItem("kestrun-probe");
        localStorage.setItem("kestrun-probe", "seen");
        let inlineRan = false;
        window.__probeInline = () => { inlineRan = true; };
        const s = document.createElement("script");
        s.textContent = "window.__probeInline()";
        document.head.appendChild(s);
        const keyless = await window.webkit.messageHandlers.kestrun
            .postMessage(JSON.stringify({ cmd: "test_invoke", args: {} }))
            .then(() => "answered", (e) => String(e && e.message ? e.message : e));
        let evalBlocked = false;
        try { eval("1"); } catch (e) { evalBlocked = true; }
        const stubborn = __STUBBORN__;
        if (host && stubborn) {
            const invoke = host.invoke;
            host.invoke = (cmd, args) => cmd === "plugin:window|destroy" ? new Promise(() => {}) : invoke(cmd, args);
        }
        if (host) await host.listen("kestrun://close-requested", () => stubborn || host.invoke("plugin:window|destroy"));
        const a = document.createElement("a");
        a.href = URL.createObjectURL(new Blob(["probe download\n"], { type: "text/plain" }));
        a.download = "../probe-download.txt";
        document.body.appendChild(a);
        a.click();
        a.remove();
        const theme = document.documentElement.getAttribute("data-theme");
        return JSON.stringify({ origin: location.origin, answer, stored, inlineScriptRan: inlineRan, evalBlocked,
                                keyless, theme,
                                text: document.body.innerText.slice(0, 200) });
    )JS";

// The "bench" mode (bench/run): one call as soon as the page has loaded, a line when it is
// answered, then, once the page's own start-up has settled (3 s), 10,000 calls one after
// the other and their times (the mean from the total: WebKit's timer is coarser than one
// call).
constexpr const char* kBenchFirstScript = R"JS(
        await window.__KESTRUN_HOST__.invoke("test_invoke");
        return "answered";
    )JS";
constexpr const char* kBenchRoundTripScript = R"JS(
        const host = window.__KESTRUN_HOST__;
        await new Promise((settled) => setTimeout(settled, 3000));
        const times = [];
        const began = performance.now();
        for (let i = 0; i < 10000; i++) {
            const start = performance.now();
            await host.invoke("test_invoke");
            times.push(performance.now() - start);
        }
        const mean = (performance.now() - began) / times.length;  // single calls are below the timer's grain
        times.sort((a, b) => a - b);
        return JSON.stringify({ calls: times.length, mean_ms: mean, median_ms: times[5000], p90_ms: times[9000] });
    )JS";

void print_bench_line(GObject* object, GAsyncResult* result, gpointer next) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    char* text = value ? jsc_value_to_string(value) : nullptr;
    std::printf("host-probe: bench %s\n", text ? text : (error ? error->message : "?"));
    std::fflush(stdout);
    g_free(text);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (next)
        webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(object), static_cast<const char*>(next), -1,
                                                       nullptr, nullptr, nullptr, nullptr, &print_bench_line, nullptr);
}

void print_probe_result(GObject* object, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        std::printf("host-probe: {\"error\": %s}\n", json(error ? error->message : "?").dump().c_str());
        if (error) g_error_free(error);
    } else {
        char* text = jsc_value_to_string(value);
        std::printf("host-probe: %s\n", text);
        g_free(text);
        g_object_unref(value);
    }
    std::fflush(stdout);
}

// Calls `handle` with each line of standard input, as long as the program runs.
void on_input_lines(std::function<void(const char*)> handle) {
    GIOChannel* input = g_io_channel_unix_new(kStandardInput);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP),
                   +[](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
                       gchar* line = nullptr;
                       if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
                           g_free(line);
                           return G_SOURCE_REMOVE;
                       }
                       if (line) (*static_cast<std::function<void(const char*)>*>(data))(line);
                       g_free(line);
                       return G_SOURCE_CONTINUE;
                   },
                   new std::function<void(const char*)>(std::move(handle)));  // kept for the program's life
    g_io_channel_unref(input);
}

// A line "close" on standard input asks the window to close, as its close button does.
void close_on_input_line(GtkWidget* window) {
    on_input_lines([window](const char* line) {
        if (g_str_has_prefix(line, "close")) gtk_window_close(GTK_WINDOW(window));
    });
}

// The "drive" mode: each line on standard input {"id": …, "source": "…"} holds the body of
// an async function, run in the page as it is then; its value, awaited, comes back as one
// line "host-probe: drive {"id": …, "ok": true, "value": …}" (the value as JSON), or with
// "ok": false and the "error" text. A line "close" closes the window.
constexpr const char* kDriveWrapper = R"JS(
        const value = await (async () => {
__SOURCE__
        })();
        return JSON.stringify(value === undefined ? null : value);
    )JS";

void print_drive_line(const json& id, bool ok, json detail) {
    json line{{"id", id}, {"ok", ok}};
    line[ok ? "value" : "error"] = std::move(detail);
    std::printf("host-probe: drive %s\n", line.dump().c_str());
    std::fflush(stdout);
}

void answer_drive_request(GObject* object, GAsyncResult* result, gpointer data) {
    std::unique_ptr<json> id(static_cast<json*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        print_drive_line(*id, false, error ? error->message : "no value");
        if (error) g_error_free(error);
        return;
    }
    char* text = jsc_value_to_string(value);
    auto parsed = parse_json_limited(text ? text : "null");
    print_drive_line(*id, parsed.has_value(), parsed ? *parsed : json(text ? text : ""));
    g_free(text);
    g_object_unref(value);
}

void run_drive_line(WebKitWebView* view, GtkWidget* window, const char* line) {
    if (g_str_has_prefix(line, "close")) {
        gtk_window_close(GTK_WINDOW(window));
        return;
    }
    const json request = parse_json_limited(line).value_or(json());
    if (!request.is_object() || !request.contains("source") || !request["source"].is_string()) {
        print_drive_line(request.is_object() && request.contains("id") ? request["id"] : json(nullptr), false,
                         "a request is {\"id\", \"source\"}");
        return;
    }
    std::string source = kDriveWrapper;
    source.replace(source.find("__SOURCE__"), 10, request["source"].get<std::string>());
    auto* id = new json(request.value("id", json(nullptr)));
    webkit_web_view_call_async_javascript_function(view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &answer_drive_request, id);
}

}  // namespace

PageProbe::PageProbe() : mode_(g_getenv("KESTRUN_HOST_PROBE") ? g_getenv("KESTRUN_HOST_PROBE") : "") {}

void PageProbe::page_loaded(WebKitWebView* view, GtkWidget* window) {
    if (mode_ == "crash") {
        std::printf("host-probe: loaded %d\n", ++loads_);
        std::fflush(stdout);
        webkit_web_view_terminate_web_process(view);
        return;
    }
    if (mode_ == "bench" && !probed_) {
        probed_ = true;
        webkit_web_view_call_async_javascript_function(view, kBenchFirstScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                       &print_bench_line, const_cast<char*>(kBenchRoundTripScript));
        close_on_input_line(window);
        return;
    }
    if (mode_ == "drive" && !probed_) {
        probed_ = true;
        on_input_lines([view, window](const char* line) { run_drive_line(view, window, line); });
        return;
    }
    if (probed_ || (mode_ != "1" && mode_ != "stubborn")) return;
    probed_ = true;
    std::string source = kProbeScript;
    source.replace(source.find("__STUBBORN__"), 12, mode_ == "stubborn" ? "true" : "false");
    webkit_web_view_call_async_javascript_function(view, source.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                   &print_probe_result, nullptr);
    close_on_input_line(window);
}

}  // namespace kestrun::host
