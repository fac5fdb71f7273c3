/*
 * Answers the page's calls. A name starting with "plugin:" is checked against the capability and
 * run from a table of handlers; any other name goes to the dispatcher as a Call. The constructor
 * fills the table, and the set of known modules is derived from it at the end. Handlers answer
 * through the ReplyChannel, at once, from the task pool or from a dialog's callback. The listener
 * table and the window title are shared state guarded by one mutex.
 */
#include "host/bridge.h"

#include <fmt/format.h>

#include <filesystem>
#include <regex>

#include "base/base64.h"
#include "base/text_format.h"
#include "host/file_scope.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/task_pool.h"
#include "shell/logs.h"

namespace kestrun::host {

namespace fs = std::filesystem;

// Compact output. Invalid UTF-8 is replaced by U+FFFD instead of making dump throw, which matters
// in pool tasks, where the catch in run_host_function no longer applies.
void reply_value(const ReplyChannel& reply, const json& value) {
    reply.success(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

// The argument helpers report by throwing; run_host_function turns the exception into a failure
// reply. They therefore belong in the handler itself, before work is queued on the pool.
void check_text_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        throw std::invalid_argument(fmt::format("missing required text `{}`", key));
}

std::string text_arg(const json& args, const char* key) {
    check_text_arg(args, key);
    return args[key].get<std::string>();
}

// A text argument moved out of the arguments: a file's contents are not copied.
std::string take_text_arg(json& args, const char* key) {
    check_text_arg(args, key);
    return std::move(args[key].get_ref<std::string&>());
}

// Negative numbers, fractions and numbers written as text are refused; 0 is accepted.
uint64_t id_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_number_unsigned())
        throw std::invalid_argument(fmt::format("missing required number `{}`", key));
    return args[key].get<uint64_t>();
}

// Works on the text alone, without looking at the disk: "a", "..", "b" gives "b". Entries that are
// not text are skipped, an absolute part replaces what came before it, and an empty list gives an
// empty text.
std::string lexically_joined(const json& parts) {
    fs::path joined;
    for (const auto& p : parts)
        if (p.is_string()) joined /= p.get<std::string>();
    return joined.lexically_normal().string();
}

}  // namespace

Bridge::Bridge(const AppContext& context, const Dispatcher& dispatcher, App app, HostWindow& window,
               BridgeOptions options)
    : context_(context),
      dispatcher_(dispatcher),
      app_(std::move(app)),
      window_(window),
      options_(std::move(options)),
      title_(context.window.title) {
    // The handlers capture `this`, so the object must stay at its address once this has run.
    register_functions();
}

// Counts the listeners of one event; an event without any has no entry and gives 0.
int Bridge::listeners(std::string_view event) const {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(event);
    return it == listeners_.end() ? 0 : static_cast<int>(it->second.size());
}

void Bridge::call(const std::string& name, json args, const Caller& caller, ReplyChannel reply) {
    // Handlers call `contains` and `value` on the arguments; `value` throws on anything but an
    // object, so a call without arguments gets an empty one.
    if (!args.is_object()) args = json::object();
    if (name.starts_with("plugin:")) return run_host_function(name, args, caller, std::move(reply));
    Call call;
    call.name = name;
    call.args = std::move(args);
    call.app = app_;
    call.window = Window{caller.window};
    call.reply = std::move(reply);
    dispatcher_.dispatch(std::move(call));
}

// The order decides the error the page sees: first the capability's refusal, then "command not
// found" for a key listed as having no function, then the table lookup. The arguments are passed
// as mutable so that a handler can move large texts out of them.
void Bridge::run_host_function(const std::string& name, json& args, const Caller& caller, ReplyChannel reply) {
    auto granted = check_host_call(context_.capability, name, caller);
    if (!granted) return reply.failure(granted.error());
    if (context_.capability.functionless_keys.contains(name)) return reply.failure(command_not_found(name));
    auto fn = functions_.find(name);
    if (fn == functions_.end()) {
        // A module this host has answers for a function it lacks; a module it lacks
        // (deep links, notifications, menus, tray...) answers for itself.
        if (modules_.contains(granted->module)) return reply.failure(command_not_found(name));
        return reply.failure(fmt::format("plugin {} not found", granted->module));
    }
    try {
        // The try covers the handler, not the tasks it queues. `reply` is a local of this call, so
        // a handler that answers later must capture a copy of it.
        fn->second(*granted, args, reply);
    } catch (const std::exception& e) {
        reply.failure(e.what());
    }
}

void Bridge::register_functions() {
    // Moves blocking work off the calling thread. A task that captures `this` uses the Bridge when
    // it runs, so the Bridge has to outlive it.
    auto on_pool = [](std::function<void()> task) { platform::TaskPool::shared().submit(std::move(task)); };

    // application
    functions_["plugin:app|name"] = [this](auto&, auto&, auto& r) { reply_value(r, context_.package.name); };
    functions_["plugin:app|version"] = [this](auto&, auto&, auto& r) { reply_value(r, context_.package.version); };
    functions_["plugin:app|identifier"] = [this](auto&, auto&, auto& r) { reply_value(r, context_.identifier); };
    // The host is built into the panel: its version is the panel's.
    functions_["plugin:app|host_version"] = [this](auto&, auto&, auto& r) { reply_value(r, context_.package.version); };
    // Not one of the host's installer kinds (the page reads null as "unknown").
    functions_["plugin:app|bundle_type"] = [](auto&, auto&, auto& r) { reply_value(r, nullptr); };
    // This desktop sends the application no events of its own, so a listener is kept by
    // nobody and never called.
    auto no_app_events = [](auto&, auto&, auto& r) { reply_value(r, nullptr); };
    functions_["plugin:app|register_listener"] = no_app_events;
    functions_["plugin:app|remove_listener"] = no_app_events;

    // events
    functions_["plugin:event|listen"] = [this](auto&, const json& a, auto& r) {
        std::string event = text_arg(a, "event");
        std::lock_guard lock(mutex_);
        // One counter serves all event names, so an id is not given out twice by this Bridge. The
        // stored `true` carries no meaning; the key is what listeners() counts.
        uint64_t id = next_listener_++;
        listeners_[event][id] = true;
        reply_value(r, id);
    };
    functions_["plugin:event|unlisten"] = [this](auto&, const json& a, auto& r) {
        std::string event = text_arg(a, "event");
        uint64_t id = id_arg(a, "id");
        std::lock_guard lock(mutex_);
        if (auto it = listeners_.find(event); it != listeners_.end()) {
            it->second.erase(id);
            // Dropping the empty entry keeps the table from growing with names nobody listens to.
            // Unlistening an unknown id or event still succeeds.
            if (it->second.empty()) listeners_.erase(it);
        }
        reply_value(r, nullptr);
    };
    auto emit = [this](auto&, const json& a, auto& r) {
        std::string event = text_arg(a, "event");
        // A missing payload is sent as null. A false result is reported to the page as a payload
        // over the size limit.
        if (!app_.emit(event, a.value("payload", json())))
            return r.failure(fmt::format("the event's payload is larger than {}, the most an event carries",
                                         size_text(kLongestEventBytes)));
        reply_value(r, nullptr);
    };
    // Both names share one handler, which reads just the event name and the payload.
    functions_["plugin:event|emit"] = emit;
    functions_["plugin:event|emit_to"] = emit;

    // paths
    functions_["plugin:path|resolve_directory"] = [](auto&, const json& a, auto& r) {
        std::string directory = text_arg(a, "directory");
        // The home folder is the one directory answered, under two spellings; any other name is a
        // failure.
        if (directory != "home" && directory != "Home") return r.failure(fmt::format("unknown directory {}", directory));
        auto home = platform::home_dir();
        if (!home) return r.failure("Cannot determine home directory");
        reply_value(r, home->string());
    };
    functions_["plugin:path|join"] = [](auto&, const json& a, auto& r) {
        reply_value(r, lexically_joined(a.value("paths", json::array())));
    };
    functions_["plugin:path|resolve"] = [](auto&, const json& a, auto& r) {
        std::error_code ec;
        // Relative input is taken from the process's working directory. The error_code form does
        // not throw on failure but gives an empty path, answered as an empty text.
        fs::path joined = fs::absolute(fs::path(lexically_joined(a.value("paths", json::array()))), ec);
        reply_value(r, joined.lexically_normal().string());
    };
    functions_["plugin:path|normalize"] = [](auto&, const json& a, auto& r) {
        // Purely textual: "a/./b/../c" becomes "a/c", even where b is a symbolic link.
        reply_value(r, fs::path(text_arg(a, "path")).lexically_normal().string());
    };
    functions_["plugin:path|dirname"] = [](auto&, const json& a, auto& r) {
        // "/a/b.txt" gives "/a"; a bare "b.txt" gives an empty text.
        reply_value(r, fs::path(text_arg(a, "path")).parent_path().string());
    };
    functions_["plugin:path|basename"] = [](auto&, const json& a, auto& r) {
        // "/a/b.txt" gives "b.txt"; a path ending in a slash, such as "/a/b/", gives an empty
        // text.
        reply_value(r, fs::path(text_arg(a, "path")).filename().string());
    };
    functions_["plugin:path|extname"] = [](auto&, const json& a, auto& r) {
        std::string ext = fs::path(text_arg(a, "path")).extension().string();
        // The leading dot is cut off: "a.tar.gz" gives "gz". A name such as ".profile" has no
        // extension, and the test keeps substr(1) from throwing on an empty text.
        reply_value(r, ext.empty() ? ext : ext.substr(1));
    };
    functions_["plugin:path|is_absolute"] = [](auto&, const json& a, auto& r) {
        reply_value(r, fs::path(text_arg(a, "path")).is_absolute());
    };

    // dialogs (the loopback transport has none: the browser shows its own)
    auto no_dialogs = [this](const GrantedCall& g, auto& r) {
        // True means the failure has already been sent, so the calling handler must return without
        // answering again.
        if (window_.has_dialogs()) return false;
        r.failure(fmt::format("plugin {} not found", g.module));
        return true;
    };
    functions_["plugin:dialog|message"] = [this, no_dialogs](const GrantedCall& g, const json& a, ReplyChannel& r) {
        if (no_dialogs(g, r)) return;
        // The handler returns while the dialog may still be open; the copied channel carries the
        // answer when the user closes it.
        window_.message(text_arg(a, "message"), [r] { reply_value(r, nullptr); });
    };
    auto confirm = [this, no_dialogs](const GrantedCall& g, const json& a, ReplyChannel& r) {
        if (no_dialogs(g, r)) return;
        window_.confirm(text_arg(a, "message"), [r](bool yes) { reply_value(r, yes); });
    };
    functions_["plugin:dialog|confirm"] = confirm;
    functions_["plugin:dialog|ask"] = confirm;

    // file access, inside the scope only
    functions_["plugin:fs|exists"] = [on_pool](const GrantedCall& g, const json& a, ReplyChannel& r) {
        // The path is resolved against the scope of the grant before anything is queued, and the
        // task gets the resolved path rather than the page's text. The other file functions follow
        // the same pattern.
        auto path = resolve_scoped_path(g.scope, text_arg(a, "path"));
        if (!path) return r.failure(path.error());
        on_pool([r, p = *path] { reply_value(r, exists_in_scope(p)); });
    };
    functions_["plugin:fs|mkdir"] = [on_pool](const GrantedCall& g, const json& a, ReplyChannel& r) {
        auto path = resolve_scoped_path(g.scope, text_arg(a, "path"));
        if (!path) return r.failure(path.error());
        bool recursive = a.value("recursive", false);
        on_pool([r, p = *path, recursive] {
            auto made = make_folder_in_scope(p, recursive);
            if (!made) return r.failure(made.error());
            reply_value(r, nullptr);
        });
    };
    functions_["plugin:fs|read_text_file"] = [on_pool](const GrantedCall& g, const json& a, ReplyChannel& r) {
        auto path = resolve_scoped_path(g.scope, text_arg(a, "path"));
        if (!path) return r.failure(path.error());
        on_pool([r, p = *path] {
            auto text = read_text_in_scope(p);
            if (!text) return r.failure(text.error());
            reply_value(r, *text);
        });
    };
    functions_["plugin:fs|write_text_file"] = [on_pool](const GrantedCall& g, json& a, ReplyChannel& r) {
        auto path = resolve_scoped_path(g.scope, text_arg(a, "path"));
        if (!path) return r.failure(path.error());
        // The contents are moved out of the arguments into the task, so `a` no longer holds them
        // after this line; the path was read before.
        on_pool([r, p = *path, contents = take_text_arg(a, "contents")] {
            auto written = write_text_in_scope(p, contents);
            if (!written) return r.failure(written.error());
            reply_value(r, nullptr);
        });
    };

    // HTTP fetch, inside the URL scope
    functions_["plugin:http|fetch"] = [this](const GrantedCall& g, json& a, ReplyChannel& r) {
        FetchRequest request;
        request.url = text_arg(a, "url");
        // Checked before a request is created, so a URL outside the scope gets no id.
        if (auto ok = check_url_scope(g.scope, request.url); !ok) return r.failure(ok.error());
        request.scope = g.scope;  // redirects are checked against it too
        request.method = a.value("method", std::string("GET"));
        static const std::regex token("[A-Za-z]+");
        // Letters alone, at least one: "GET" and "patch" pass, an empty method or "M-SEARCH" does
        // not.
        if (!std::regex_match(request.method, token)) return r.failure("invalid method");
        for (const auto& h : a.value("headers", json::array()))
            if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
                auto name = h[0].get<std::string>(), value = h[1].get<std::string>();
                // A line break would end the header and let the rest pass as another one: the
                // value "a\r\nX: b" would add a header X. A colon would end the name early. One
                // such header refuses the whole request, while an entry that is not a pair of
                // texts is just skipped.
                if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
                    return r.failure("invalid header");
                request.headers.emplace_back(std::move(name), std::move(value));
            }
        if (a.contains("body") && a["body"].is_string()) request.body = take_text_arg(a, "body");
        // The page gets an id and goes on with it: fetch_send for the status and headers, then
        // fetch_read_body until `done`, or a cancel.
        reply_value(r, fetches_.create(std::move(request)));
    };
    functions_["plugin:http|fetch_send"] = [this, on_pool](auto&, const json& a, ReplyChannel& r) {
        // Read before queuing, so that a missing id throws inside the try of run_host_function.
        uint64_t rid = id_arg(a, "rid");
        on_pool([this, r, rid] {
            auto head = fetches_.send(rid);
            if (!head) return r.failure(head.error());
            json headers = json::array();
            // A list of name and value pairs, not an object, so a header sent twice keeps both
            // values.
            for (const auto& [n, v] : head->headers) headers.push_back({n, v});
            reply_value(r, {{"status", head->status}, {"statusText", head->status_text}, {"headers", headers},
                            {"url", head->url}, {"rid", rid}});
        });
    };
    functions_["plugin:http|fetch_read_body"] = [this, on_pool](auto&, const json& a, ReplyChannel& r) {
        uint64_t rid = id_arg(a, "rid");
        on_pool([this, r, rid] {
            auto part = fetches_.read_body(rid);
            if (!part) return r.failure(part.error());
            // JSON text cannot carry arbitrary bytes, so the piece travels as base64. `done` tells
            // the page whether to ask again.
            reply_value(r, {{"data", encode_base64(part->data)}, {"done", part->done}});
        });
    };
    auto cancel = [this](auto&, const json& a, ReplyChannel& r) {
        // Runs directly, not on the pool, so it does not queue behind the send or read it is to
        // stop.
        fetches_.cancel(id_arg(a, "rid"));
        reply_value(r, nullptr);
    };
    functions_["plugin:http|fetch_cancel"] = cancel;
    functions_["plugin:http|fetch_cancel_body"] = cancel;

    // URL opening with the description's pattern
    functions_["plugin:opener|open_url"] = [this, on_pool](auto&, const json& a, ReplyChannel& r) {
        std::string url = text_arg(a, "url");
        // Compiled inside the handler: a malformed pattern throws here and becomes a failure
        // reply. The match must cover the whole URL, not just a part of it.
        const std::regex pattern(context_.opener_pattern, std::regex::ECMAScript);
        if (!std::regex_match(url, pattern)) return r.failure(fmt::format("url not allowed on the configured scope: {}", url));
        if (!options_.opener) return r.failure("no URL handler");
        // The URL and the opener are copied into the task, which therefore needs nothing of this
        // object.
        on_pool([r, url, opener = options_.opener] {
            auto opened = opener(url);
            if (!opened) return r.failure(opened.error());
            reply_value(r, nullptr);
        });
    };

    // the window
    functions_["plugin:window|set_title"] = [this](auto&, const json& a, ReplyChannel& r) {
        auto title = text_arg(a, "title");
        {
            // The lock covers the stored copy alone and is released before the window is called.
            std::lock_guard lock(mutex_);
            title_ = title;
        }
        window_.set_title(title);
        reply_value(r, nullptr);
    };
    functions_["plugin:window|title"] = [this](auto&, auto&, ReplyChannel& r) {
        std::lock_guard lock(mutex_);
        // Answers the stored title, which is the description's until set_title changes it; the
        // window itself is not asked.
        reply_value(r, title_);
    };
    // What the description fixed and nothing changes at run time (the page may not call
    // the setters): answered from the description. Queries of the live window (size,
    // position, state, monitors) are not among this host's functions.
    functions_["plugin:window|get_all_windows"] = [this](auto&, auto&, ReplyChannel& r) {
        reply_value(r, json::array({context_.window.label}));
    };
    const auto fixed = [this](const char* function, bool value) {
        // The name is used up while registering; the handler keeps just the value, as it was when
        // the Bridge was built.
        functions_[fmt::format("plugin:window|{}", function)] = [value](auto&, auto&, ReplyChannel& r) {
            reply_value(r, value);
        };
    };
    fixed("is_resizable", context_.window.resizable);
    // The description has no flag of its own for maximizing, so this follows `resizable`.
    fixed("is_maximizable", context_.window.resizable);
    fixed("is_decorated", context_.window.decorations);
    fixed("is_visible", context_.window.visible);
    fixed("is_minimizable", true);
    fixed("is_closable", true);
    fixed("is_enabled", true);
    fixed("is_always_on_top", false);
    functions_["plugin:window|destroy"] = [this](auto&, auto&, ReplyChannel& r) {
        // The answer goes out first, while there is still a page to receive it; exit below keeps
        // the same order.
        reply_value(r, nullptr);
        window_.destroy();
    };

    // process exit
    functions_["plugin:process|exit"] = [this](auto&, const json& a, ReplyChannel& r) {
        // A missing code, or one that is not a whole number, counts as 0.
        int code = a.contains("code") && a["code"].is_number_integer() ? a["code"].get<int>() : 0;
        reply_value(r, nullptr);
        window_.exit(code);
    };

    // Must stay after the last registration: a module whose functions were added later would be
    // missing from the set, and its unknown functions would be answered as "plugin … not found"
    // instead of "command not found".
    for (const auto& [key, fn] : functions_) {
        if (auto parts = split_host_function(key)) modules_.insert(parts->first);
    }
}

}  // namespace kestrun::host
