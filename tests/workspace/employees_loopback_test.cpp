// The employee commands as the page reaches them: through the loopback transport.
#include <gtest/gtest.h>

#include "employees_fixture.h"
#include "support/loopback_panel.h"

namespace kestrun::workspace {
namespace {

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
    EXPECT_EQ(invoke("remove_local_employee", {{"agentId", "writer"}}), ok_null);
    EXPECT_FALSE(fs::exists(agent("writer")));
    EXPECT_EQ(invoke("list_local_employees")["value"].size(), 1u);
}

}  // namespace
}  // namespace kestrun::workspace
