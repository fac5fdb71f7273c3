#include "config/channels/login.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/text_format.h"
#include "config/channels/catalogue.h"
#include "install/cli_command.h"
#include "install/progress.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/runners.h"

namespace kestrun::config {

namespace {

// The product's texts.
constexpr std::string_view kTerminalOpened = "TERMINAL:已打开终端窗口，请在终端中扫描二维码连接 {}";
constexpr std::string_view kLoginNotStarted = "无法启动登录流程: {}";

// Run by `sh -c` in the terminal: $1 is the channel id, the rest the login's argument
// vector. Constant text: no id is ever part of it.
constexpr const char* kLoginScript =
    "printf '正在连接 %s - 请扫描下方二维码...\\n\\n' \"$1\"; shift; \"$@\"; "
    "printf '\\n按回车键继续...'; read -r _";

// Starts the command and reaps it on a thread of its own once it ends, so no zombie stays.
Status start_and_reap(const Command& command) {
    auto child = TRY(platform::spawn(command));
    std::thread([child = std::move(child)]() mutable { child.wait(); }).detach();
    return {};
}

}  // namespace

Result<std::string> start_channel_login(const std::string& channel, const std::optional<std::string>& account_id) {
    TRY(validate_channel_account(channel, account_id));
    std::vector<std::string> login{"channels", "login", fmt::format("--channel={}", channel)};
    if (account_id) login.push_back(fmt::format("--account={}", *account_id));
    const auto gateway = install::gateway_cli_command(login);

    const auto terminal = platform::find_program(kTerminalProgram, platform::env("PATH").value_or(""));
    if (!terminal) {
        return fail(fmt::format(kLoginNotStarted, fmt::format("no terminal program ({}) found", kTerminalProgram)));
    }
    // The terminal and the login in it are read by the user, never by the panel: they keep
    // the user's locale (every other child runs under the fixed one, runners.h).
    Command command;
    command.program = terminal->string();
    command.args = {"-e", "sh", "-c", kLoginScript, "drumvale-login", channel, gateway.program};
    command.args.insert(command.args.end(), gateway.args.begin(), gateway.args.end());
    std::ranges::copy_if(gateway.env, std::back_inserter(command.env),
                         [](const auto& entry) { return entry.first != "LC_ALL" && entry.first != "LANGUAGE"; });
    command.out = platform::Stream::Null;
    command.err = platform::Stream::Null;
    // A window of the user's, as a console the panel opens on Windows: it stays open when
    // the panel ends, unlike the programs the panel runs itself.
    command.detached = true;
    if (auto started = start_and_reap(command); !started) {
        return fail(fmt::format(kLoginNotStarted, started.error()));
    }
    return fmt::format(kTerminalOpened, channel);
}

Status open_channel_login(const std::string& channel) {
    TRY(validate_channel(channel));
    auto command = install::gateway_cli_command({"channels", "login", channel});
    command.out = platform::Stream::Null;
    command.err = platform::Stream::Null;
    if (auto started = start_and_reap(command); !started) {
        return fail(fmt::format("Failed to open channel login: {}", started.error()));
    }
    return {};
}

void configure_channels(const App& app, const std::vector<std::string>& channels) {
    std::vector<std::string> quoted;
    for (const auto& name : channels) quoted.push_back(debug_quoted(name));
    install::emit_progress(app, install::kInstallProgressEvent,
                           install::InstallProgress{"channels", 85,
                                                    fmt::format("Configuring channels: [{}]", fmt::join(quoted, ", ")),
                                                    std::nullopt});
    for (const auto& name : channels) {
        install::emit_progress(app, install::kInstallProgressEvent,
                               install::InstallProgress{"channels", 90, fmt::format("Ready to configure: {}", name),
                                                        std::nullopt});
    }
}

}  // namespace kestrun::config
