/*
 * Answers the page's questions about the desktop and registers them as commands. Opening a link is
 * asynchronous, while the other three run at once on the delivering thread. The functions that
 * decide something take the opener, host name or process id from the registered lambdas, so they
 * can run without a desktop.
 */
#include "shell/host_queries.h"

#include <algorithm>
#include <cstdio>
#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/host_identity.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/text.h"
#include "shell/command_results.h"

namespace kestrun::shell {

Status open_url(const std::string& url, const std::function<Status(const std::string&)>& opener) {
    // A line break or other control character could end the URL early in the handler's
    // hands and start something else; no URL needs one.
    const bool control = std::ranges::any_of(url, [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below
        // 0x20 without this cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (control) return fail("Blocked URL: control characters are not allowed");
    const auto lower = platform::to_lower(url);
    const bool allowed = lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
    if (!allowed) return fail("Blocked URL scheme: only http/https/mailto allowed");
    return opener(url);
}

std::string hostname_or_fallback(const std::optional<std::string>& name, long pid) {
    // The name becomes a JSON string, whose dump would throw on invalid UTF-8. Without a name, pid
    // 4711 gives "desktop-4711".
    if (name) return platform::utf8_lossy(*name);
    return fmt::format("desktop-{}", pid);
}

Result<std::string> get_home_dir() {
    auto home = platform::home_dir();
    if (!home) return fail("Cannot determine home directory");
    return platform::utf8_lossy(home->string());
}

void register_host_query_commands(CommandTable& table) {
    table.add({"open_url", Mode::Async, {text("url")}, [](CommandContext& c) -> CommandResult {
                   return null_or_error(open_url(c.args.text("url"), platform::open_with_default_handler));
               }});
    table.add({"get_hostname", Mode::Sync, {}, [](CommandContext&) -> CommandResult {
                   const auto pid = static_cast<long>(platform::current_process_id());
                   return hostname_or_fallback(platform::host_name(), pid);
               }});
    table.add({"get_home_dir", Mode::Sync, {}, [](CommandContext&) -> CommandResult { return get_home_dir(); }});
    table.add({"test_invoke", Mode::Sync, {}, [](CommandContext&) -> CommandResult {
                   std::fputs("[DEBUG] test_invoke called!\n", stderr);
                   return "Invoke is working!";
               }});
}

}  // namespace kestrun::shell
