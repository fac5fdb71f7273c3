#pragma once
// Small questions the page cannot answer itself: open a link, the host name, the home
// folder, and a trivial answer that proves the command bridge works.
#include <functional>
#include <optional>
#include <string>

#include "shell/command_table.h"

namespace kestrun::shell {

// Only http, https and mailto links are opened; `opener` hands the URL to the desktop.
Status open_url(const std::string& url, const std::function<Status(const std::string&)>& opener);

// The host name, or "desktop-{pid}" when there is none.
std::string hostname_or_fallback(const std::optional<std::string>& name, long pid);

Result<std::string> get_home_dir();

void register_host_query_commands(CommandTable& table);

}  // namespace kestrun::shell
