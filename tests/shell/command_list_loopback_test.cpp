#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/command_args.h"
#include "shell/command_list.h"
#include "support/loopback_panel.h"

namespace kestrun {
namespace {

using testing::ListedCommand;

// Every listed command as the page reaches it, through the loopback transport. A command
// with keys is called with arguments its decoding refuses, so no body runs: the first
// required key left out, else the first optional key of a wrong kind. Of the commands
// without keys only those that change nothing are run.
class CommandListOverLoopback : public testing::ScratchEnv {};

json refused_args(const ListedCommand& command, std::string& error) {
    for (const auto& k : command.keys) {
        if (k.optional) continue;
        error = fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", k.key, command.name);
        return json::object();
    }
    const auto& first = command.keys.front();
    const auto& [value, reason] = testing::samples(first.kind).wrong.front();
    error = fmt::format("invalid args `{}` for command `{}`: {}", first.key, command.name, reason);
    return {{first.key, value}};
}

TEST_F(CommandListOverLoopback, EveryCommandWithKeysRefusesItsArgumentsThroughTheTransport) {
    testing::LoopbackPanel panel;
    std::vector<std::string> differences;
    int called = 0;
    for (const auto& command : testing::listed_commands()) {
        if (command.keys.empty()) continue;
        std::string error;
        json args = refused_args(command, error);
        json answer = panel.invoke(command.name, args, 30);
        ++called;
        if (answer != json{{"ok", false}, {"error", error}})
            differences.push_back(fmt::format("{}: {}, expected {}", command.name, answer.dump(), error));
    }
    EXPECT_EQ(called, 75);
    EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "\n"));
}

TEST_F(CommandListOverLoopback, CommandsWithoutKeysAnswerAndOthersAreNotFound) {
    testing::LoopbackPanel panel;
    struct Case {
        std::string name;
        json answer;  // {"ok", "value"|"error"}; null: any success
    } cases[] = {
        {"test_invoke", {{"ok", true}, {"value", "Invoke is working!"}}},
        {"get_home_dir", {{"ok", true}, {"value", home().string()}}},
        {"config_exists", {{"ok", true}, {"value", false}}},
        {"get_desired_gateway_state", {{"ok", true}, {"value", "unknown"}}},
        {"is_wizard_completed", {{"ok", true}, {"value", false}}},
        {"get_api_preference", {{"ok", true}, {"value", "smart-routing"}}},
        {"check_local_memory_files", {{"ok", true}, {"value", 0}}},
        {"check_drumvale_dependencies", {{"ok", true}, {"value", false}}},
        {"get_supported_channels", nullptr},
        {"get_china_mirrors", nullptr},
        {"uninstall_daemon", {{"ok", false}, {"error", "Daemon management not supported on this platform"}}},
        {"pull_drumvale_image", {{"ok", false}, {"error", "Official setup uses local builds. Use 'Build Image' instead."}}},
        // Not commands: the page's gateway tool call stops its polling on these words.
        {"invoke_gateway_tool", {{"ok", false}, {"error", "Command invoke_gateway_tool not found"}}},
        {"Test_invoke", {{"ok", false}, {"error", "Command Test_invoke not found"}}},
    };
    for (const auto& c : cases) {
        json answer = panel.invoke(c.name, json::object(), 30);
        if (c.answer.is_null()) {
            EXPECT_EQ(answer["ok"], true) << c.name << ": " << answer.dump();
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrun
