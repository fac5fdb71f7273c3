#pragma once
// The gateway's interactive QR login started outside the panel (in a terminal window, or
// hidden), and the progress events of configure_channels.
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::config {

// The terminal program the login opens, looked up on PATH.
inline constexpr const char* kTerminalProgram = "x-terminal-emulator";

// Opens `x-terminal-emulator -e` on a constant wrapper script that prints the prompt,
// runs the gateway's "channels login --channel=C [--account=A]" and waits for a key; the
// ids are the script's positional arguments. Not waited for (reaped when it ends).
// "TERMINAL:已打开终端窗口，请在终端中扫描二维码连接 {channel}", else "无法启动登录流程: {}".
Result<std::string> start_channel_login(const std::string& channel, const std::optional<std::string>& account_id);

// Starts the gateway's "channels login C" hidden, output discarded, not waited for
// (reaped when it ends). "Failed to open channel login: {}".
Status open_channel_login(const std::string& channel);

// Sends "install-progress" {channels, 85, "Configuring channels: [\"a\", \"b\"]"} and then
// {channels, 90, "Ready to configure: a"} for each name. Never fails.
void configure_channels(const App& app, const std::vector<std::string>& channels);

}  // namespace kestrun::config
