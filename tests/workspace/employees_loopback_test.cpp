// The employee commands as the page reaches them: through the loopback transport.
#include <gtest/gtest.h>

#include "employees_fixture.h"
#include "gateway/account_token.h"
#include "support/loopback_panel.h"

namespace kestrun::workspace {
namespace {

using testing::slurp;
using testing::write_text;

TEST_F(EmployeesTest, TheThreeCommandsAnswerThroughTheTransport) {
    testing::LoopbackPanel panel;
    auto invoke = [&](const std::string& cmd, json args = json::object()) { return panel.invoke(cmd, args, 30); };
    const json ok_null = {{"ok", true}, {"value", nullptr}};

    EXPECT_EQ(invoke("list_local_employees"), (json{{"ok", true}, {"value", json::array()}}));
    const json added = {{"deviceId", "dev-1"}, {"agentId", "writer"}, {"name", "Wen"}, {"soulTemplate", "# Wen"},
                        {"specialty", "写作"}, {"skills", nullptr}};
    EXPECT_EQ(invoke("add_local_employee", added), ok_null);
    json with_skills = added;
    with_skills["agentId"] = "coder";
    with_skills["skills"] = {"git"};
    with_skills.erase("deviceId");
    EXPECT_EQ(invoke("add_local_employee", with_skills)["ok"], false) << "deviceId is required";
    with_skills["deviceId"] = "dev-2";
    EXPECT_EQ(invoke("add_local_employee", with_skills), ok_null);

    const auto listed = panel.post("list_local_employees", json::object(), 30);
    ASSERT_TRUE(listed);
    EXPECT_NE(listed->body.find(R"({"device_id":"dev-1","agent_id":"writer","name":"Wen","specialty":"写作"})"),
              std::string::npos)
        << listed->body;
    EXPECT_NE(listed->body.find(R"("agent_id":"coder","name":"Wen","specialty":"写作","skills":["git"]})"), std::string::npos)
        << listed->body;

    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "main"}}), (json{{"ok", false}, {"error", "Invalid agent id: main"}}));
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "writer"}})["ok"], false) << "no owner recorded: kept";
    EXPECT_TRUE(fs::exists(agent("writer")));
}

// A "removed" notice that another account's page carries out, whatever that page's cached
// list held: the command names the page's account, or, naming none, is made for the
// account the panel follows. Only the employee's recorded owner removes it.
TEST_F(EmployeesTest, ARemovalForAnotherAccountLeavesTheEmployeeAndItsFolder) {
    constexpr const char* kAccountA = "0xAaA1";
    constexpr const char* kAccountB = "0xBbB2";
    testing::LoopbackPanel panel;
    auto invoke = [&](const std::string& cmd, json args = json::object()) { return panel.invoke(cmd, args, 30); };
    const json ok_null = {{"ok", true}, {"value", nullptr}};
    const json added = {{"deviceId", "dev-a"}, {"agentId", "sales"}, {"name", "Sal"}, {"soulTemplate", "# Sal"},
                        {"specialty", "营销"}, {"owner", kAccountA}};
    ASSERT_EQ(invoke("add_local_employee", added), ok_null);
    write_text(agent("sales") / "sessions/s.jsonl", "A's sessions");
    const auto records = slurp(employees_file());
    const json refused = {{"ok", false}, {"error", "Local employee sales belongs to another account"}};

    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "sales"}, {"account", kAccountB}}), refused);
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "sales"}, {"account", ""}})["ok"], false);
    // Naming no account: before any account switch the panel follows none.
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "sales"}})["ok"], false);
    App app;
    ASSERT_TRUE(gateway::follow_account_in_gateway(app, std::string("tok-of-account-b"), std::string(kAccountB)));
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "sales"}}), refused);
    // Another account's add of the same agent id takes nothing over either.
    json taken = added;
    taken["owner"] = kAccountB;
    taken["soulTemplate"] = "# B's";
    EXPECT_EQ(invoke("add_local_employee", taken), refused);
    EXPECT_EQ(slurp(employees_file()), records);
    EXPECT_EQ(slurp(agent("sales") / "workspace/SOUL.md"), "# Sal");
    EXPECT_EQ(slurp(agent("sales") / "sessions/s.jsonl"), "A's sessions");

    ASSERT_TRUE(gateway::follow_account_in_gateway(app, std::string("tok-of-account-a"), std::string("0xaaa1")));
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "sales"}}), ok_null);
    EXPECT_FALSE(fs::exists(agent("sales")));
}

}  // namespace
}  // namespace kestrun::workspace
