#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "shell/command_table.h"
#include "shell/runners.h"

namespace kestrun {
namespace {

using testing::slurp;
using testing::write_text;

class GatewayCommandsTest : public testing::GatewayTest {};

// Every command of the runtime answers through the headless panel's loopback transport.
TEST_F(GatewayCommandsTest, EveryCommandAnswersThroughTheHeadlessPanel) {
    fs::create_directories(home() / ".drumvale");
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"t0k"}}})");
    struct Case {
        std::string cmd;
        json args;
        bool ok;
        json value;  // null: not compared
    } cases[] = {
        {"set_run_mode", {{"mode", "native"}}, true, nullptr},
        {"get_run_mode", json::object(), true, "native"},
        {"get_desired_gateway_state", json::object(), true, "unknown"},
        {"get_gateway_token", json::object(), true, "t0k"},
        {"uninstall_daemon", json::object(), false, "Daemon management not supported on this platform"},
        {"install_daemon", json::object(), false, nullptr},
        {"get_gateway_logs", {{"lines", 5}}, false, nullptr},
        {"read_drumvale_logs", json::object(), false, "Log file not found"},
        {"check_gateway_ready", {{"port", 1}}, true, false},
        {"is_gateway_port_alive", json::object(), true, nullptr},
        {"check_drumvale_status", json::object(), true, nullptr},
        {"get_gateway_status", json::object(), true, nullptr},
        {"resolve_session_file", {{"sessionKey", "main"}}, true, nullptr},
        {"read_session_lines", {{"filePath", "/etc/passwd"}, {"offset", 0}}, false,
         "Session file path is outside the gateway's session folders"},
        {"get_session_file_size", {{"filePath", "/etc/passwd"}}, false,
         "Session file path is outside the gateway's session folders"},
        {"save_active_msg_meta", {{"data", "{}"}}, true, nullptr},
        {"read_active_msg_meta", json::object(), true, nullptr},  // calls run concurrently
        {"clear_active_msg_meta", json::object(), true, nullptr},
        {"save_forwarded_subagent_runs", {{"data", "[]"}}, true, nullptr},
        {"read_forwarded_subagent_runs", json::object(), true, nullptr},
        {"read_subagent_runs", json::object(), true, nullptr},
    };
    std::string input;
    int id = 0;
    for (const auto& c : cases) input += json({{"id", id++}, {"cmd", c.cmd}, {"args", c.args}}).dump() + "\n";
    write_text(root / "calls.jsonl", input);

    auto command = hidden_command("/bin/sh");
    command.args = {"-c", "exec \"$0\" < \"$1\"", KESTRUN_PANEL_EXE, (root / "calls.jsonl").string()};
    command.set_env("PATH", "/usr/bin:/bin");  // no drumvale on the path
    auto run = run_captured(command);
    ASSERT_TRUE(run) << run.error();

    std::map<int, json> answers;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        auto message = json::parse(line, nullptr, false);
        if (message.is_object() && message.contains("id")) answers[message["id"].get<int>()] = message;
    }
    id = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(answers.contains(id)) << c.cmd << " was not answered";
        const auto& answer = answers[id++];
        EXPECT_EQ(answer["ok"], c.ok) << c.cmd << ": " << answer.dump();
        if (!c.value.is_null()) {
            EXPECT_EQ(answer["value"], c.value) << c.cmd;
        }
    }
    EXPECT_EQ(answers[11]["value"]["run_mode"], "native");
    // The token never reaches the debug log.
    EXPECT_EQ(slurp(panel_temp() / kDebugLogName).find("t0k"), std::string::npos);
}

}  // namespace
}  // namespace kestrun
