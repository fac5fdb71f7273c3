#include "install/cli_command.h"

#include <filesystem>

#include <fmt/format.h>

#include "install/paths.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrun::install {

namespace {

// Run by node before the CLI's entry module: moves the JSON array of the variable onto
// process.argv and deletes the variable. A process the CLI starts may run it again
// (NODE_OPTIONS and execArgv are inherited) and then finds no variable and does nothing.
// An unreadable value stops the run rather than let the CLI go on without its arguments;
// the message never quotes the value.
std::string secret_args_preload() {
    return "const k='" + std::string(kCliSecretArgsVariable) +
           "',v=process.env[k];"
           "if(v!==undefined){delete process.env[k];let a=null;try{a=JSON.parse(v)}catch{}"
           "if(!Array.isArray(a)||a.some(s=>typeof s!=='string')){"
           "process.stderr.write('Unreadable secret arguments\\n');process.exit(2)}"
           "process.argv.push(...a)}";
}

// The preload as a `data:` URL. Everything but letters, digits and a few marks is
// percent-encoded: no space (NODE_OPTIONS splits at spaces), no quote or backslash
// (NODE_OPTIONS quoting), no '#' or '?' (they would end the URL's path), no '%' or
// shell and cmd marks.
std::string preload_url() {
    constexpr std::string_view kPlain = "-._~()[]{}=;,*:+";
    std::string url = "data:text/javascript,";
    for (const unsigned char c : secret_args_preload()) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            url += fmt::format("%{:02X}", c);
        }
    }
    return url;
}

// The secret arguments as the preload reads them: ASCII only (non-ASCII as \u escapes), so
// the value is the same bytes in any environment encoding. The texts come from JSON the
// page sent and are valid UTF-8; a stray invalid byte would become U+FFFD, not an
// exception.
std::string secret_args_value(const std::vector<std::string>& secret_args) {
    return json(secret_args).dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace

Command gateway_cli_command(const std::vector<std::string>& args, const std::vector<std::string>& secret_args) {
    const auto node = bundled_node_exe();
    const auto entry = bundled_drumvale_dir() / "dist" / "index.js";
    const bool with_secrets = !secret_args.empty();
    std::error_code ec;
    if (std::filesystem::exists(node, ec) && std::filesystem::exists(entry, ec)) {
        auto command = hidden_command(node.string());
        if (with_secrets) command.arg("--import=" + preload_url());
        command.arg(entry.string());
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
        // Our own PATH after the runtime's folder; with none, no separator, so the current
        // folder never joins the search path.
        auto path = platform::env("PATH");
        auto node_dir = node.parent_path().string();
        command.set_env("PATH", platform::search_path_with(node_dir, path));
        if (with_secrets) command.set_env(std::string(kCliSecretArgsVariable), secret_args_value(secret_args));
        return command;
    }
    auto command = hidden_command("drumvale");
    command.args = args;
    command.set_env("NO_COLOR", "1").set_env("NODE_NO_WARNINGS", "1");
    if (with_secrets) {
        // The launcher is not ours: the preload rides on NODE_OPTIONS, after the user's own.
        const auto own = platform::env("NODE_OPTIONS").value_or("");
        const auto preload = "--import=" + preload_url();
        command.set_env("NODE_OPTIONS", own.empty() ? preload : own + " " + preload);
        command.set_env(std::string(kCliSecretArgsVariable), secret_args_value(secret_args));
    }
    return command;
}

}  // namespace kestrun::install
