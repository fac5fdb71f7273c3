#pragma once
// The host's side of the page's calls, shared by every transport: own commands go to the
// dispatcher unchecked; host functions ("plugin:<module>|<function>") pass the capability
// check and then run here. Also the event hub: native events reach the transport's page
// when the page listens for them.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/app_context.h"
#include "host/capability.h"
#include "host/http_fetch.h"
#include "shell/dispatcher.h"

namespace kestrun::host {

// What host functions need of the window that shows the page. Calls come from any
// thread; an implementation moves them to its own loop.
class HostWindow {
public:
    virtual ~HostWindow() = default;
    virtual void set_title(const std::string& title) = 0;
    virtual void destroy() = 0;
    // False when this transport has no native dialogs (the browser shows its own).
    virtual bool has_dialogs() const = 0;
    virtual void message(const std::string& text, std::function<void()> done) = 0;
    virtual void confirm(const std::string& text, std::function<void(bool)> done) = 0;
    virtual void exit(int code) = 0;
};

// The event the host sends when the user asks to close the window.
inline constexpr std::string_view kCloseRequestedEvent = "kestrun://close-requested";

struct BridgeOptions {
    std::function<Status(const std::string&)> opener;  // the desktop's URL handler
};

class Bridge {
public:
    Bridge(const AppContext& context, const Dispatcher& dispatcher, App app, HostWindow& window, BridgeOptions options);

    // One call of the page. `reply` is answered exactly once, from any thread.
    void call(const std::string& name, json args, const Caller& caller, ReplyChannel reply);

    // How many listeners the page holds for an event.
    int listeners(std::string_view event) const;

    const AppContext& context() const { return context_; }

private:
    // The arguments are the call's own: a function may move a large text out of them.
    using HostFunction = std::function<void(const GrantedCall&, json& args, ReplyChannel& reply)>;
    void register_functions();
    void run_host_function(const std::string& name, json& args, const Caller& caller, ReplyChannel reply);

    const AppContext& context_;
    const Dispatcher& dispatcher_;
    App app_;
    HostWindow& window_;
    BridgeOptions options_;
    std::map<std::string, HostFunction, std::less<>> functions_;
    std::set<std::string, std::less<>> modules_;  // the modules this host has: those with a function here
    HttpFetches fetches_;
    mutable std::mutex mutex_;
    std::map<std::string, std::map<uint64_t, bool>, std::less<>> listeners_;
    uint64_t next_listener_ = 1;
    std::string title_;  // the window's title, as the description or the page last set it
};

// Answers a reply channel with a JSON value (success) — a small helper for host functions.
void reply_value(const ReplyChannel& reply, const json& value);

}  // namespace kestrun::host
