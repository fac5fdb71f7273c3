/*
 * Posts a table of commands to one loopback panel, stores each reply, and judges the replies once
 * the panel is gone. The rows share the panel's state, so their order matters: the run mode is set
 * before it is read, and the claim rows walk one message from granted to done. Later checks find
 * the status reply by its row number and the claims by their command name.
 */
#include <gtest/gtest.h>

#include "gateway_fixture.h"
#include "shell/command_table.h"
#include "shell/runners.h"
#include "support/loopback_panel.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

class GatewayCommandsTest : public testing::GatewayTest {};

// Every command of the runtime answers through the loopback transport.
TEST_F(GatewayCommandsTest, EveryCommandAnswersThroughTheLoopbackTransport) {
    // The config has to be in place before get_gateway_token is posted, since that row expects
    // "t0k" from it. The last check searches the debug log for the same string.
    fs::create_directories(home() / ".drumvale");
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"t0k"}}})");
    // A row's value is compared with the result when the command succeeds and with the error text
    // when it fails. Counting from 0, get_gateway_status is row 11; a row added above it shifts
    // the literal 11 used below.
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
        // One page takes a phone's message; answers checked below by claim.
        {"claim_message", {{"messageId", "m-cmd"}, {"pageId", "page-a"}}, true, nullptr},
        {"claim_message", {{"messageId", "m-cmd"}, {"pageId", "page-b"}}, true, nullptr},
        {"finish_message", {{"messageId", "m-cmd"}, {"pageId", "page-b"}}, true, false},
        {"release_message", {{"messageId", "m-cmd"}, {"pageId", "page-b"}}, true, nullptr},
        {"finish_message", {{"messageId", "m-cmd"}, {"pageId", "page-a"}}, true, true},
        {"claim_message", {{"messageId", "m-cmd"}, {"pageId", "page-b"}}, true, nullptr},
        {"claim_message", {{"messageId", std::string(129, 'x')}, {"pageId", "page-a"}}, false,
         "The message or page id is too long"},
    };
    setenv("PATH", "/usr/bin:/bin", 1);  // no drumvale on the search path
    // The real command table behind the loopback transport the page's tests use.
    auto panel = std::make_unique<testing::LoopbackPanel>();

    std::map<int, json> answers;
    // The raw text is kept beside the parsed answers because the member order is checked on the
    // text itself.
    std::map<int, std::string> bodies;
    int id = 0;
    for (const auto& c : cases) {
        auto reply = panel->post(c.cmd, c.args);
        ASSERT_TRUE(reply) << c.cmd;
        // A command that fails still answers with status 200; its failure shows only as a false
        // "ok" in the body.
        ASSERT_EQ(reply->status, 200) << c.cmd;
        bodies[id] = reply->body;
        auto answer = json::parse(reply->body);
        // Folds the error text into "value", so one comparison below serves both outcomes.
        answer["value"] = answer["ok"].get<bool>() ? answer["value"] : answer["error"];
        answers[id++] = answer;
    }
    panel.reset();

    id = 0;
    for (const auto& c : cases) {
        const auto& answer = answers[id++];
        EXPECT_EQ(answer["ok"], c.ok) << c.cmd << ": " << answer.dump();
        if (!c.value.is_null()) {
            EXPECT_EQ(answer["value"], c.value) << c.cmd;
        }
    }
    // The status keeps its member order on the wire.
    const auto& status = bodies[11];
    // The quotes are part of the search: without them "running" would also match inside
    // "native_running".
    EXPECT_LT(status.find("\"running\""), status.find("\"native_running\"")) << status;
    EXPECT_LT(status.find("\"native_running\""), status.find("\"pid\"")) << status;
    EXPECT_LT(status.find("\"version\""), status.find("\"daemon_installed\"")) << status;
    EXPECT_EQ(answers[11]["value"]["run_mode"], "native");
    std::vector<json> claims;
    for (int i = 0; i < id; ++i) {
        // The claim with the 129-character id fails and carries an error text, so testing "ok"
        // leaves three claims out of four.
        if (cases[i].cmd == "claim_message" && answers[i]["ok"] == true) claims.push_back(answers[i]["value"]);
    }
    ASSERT_EQ(claims.size(), 3u);
    EXPECT_EQ(claims[0]["claim"], "granted");
    EXPECT_EQ(claims[1]["claim"], "held");
    EXPECT_EQ(claims[2]["claim"], "done");
    EXPECT_EQ(claims[0]["leaseMs"], 120000);
    // The finished message still reports the time of page-a's first grant, although page-b is the
    // one asking.
    EXPECT_EQ(claims[2]["firstGrantedAt"], claims[0]["firstGrantedAt"]);
    // The token never reaches the debug log.
    EXPECT_EQ(slurp(panel_temp() / kDebugLogName).find("t0k"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::gateway
