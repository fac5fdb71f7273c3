// The configuration's agent list: the specialty table, build_agents_list and the sync.
#include <gtest/gtest.h>

#include "config/state_dir.h"
#include "employees_fixture.h"
#include "workspace/agents_list.h"

namespace kestrun::workspace {
namespace {

using testing::slurp;
using testing::write_text;

// Order counts here: the tests compare the last six skills with this list as a whole, so a
// reordered or partly repeated tail fails too.
const std::vector<std::string> kCommon = {"web-search", "web-fetch", "file-edit", "bash", "memory", "todos"};

// The braces fill the record by position: device id, agent id, name, specialty, skills and an
// empty owner. Only specialty and skills vary, since employee_skills is tested on those two.
LocalEmployee with_specialty(const std::string& specialty, std::vector<std::string> skills = {}) {
    return {"d", "a", "n", specialty, std::move(skills), ""};
}

// Checks the length and the tail for each specialty, then one list word for word, since a right
// length would not show a wrong skill name.
TEST(AgentSkills, EachSpecialtyGivesItsListFollowedByTheCommonSix) {
    struct Case {
        const char* specialty;
        // Counts the common six as well: 翻译 with 8 has two skills of its own, and a row of 6 means
        // the text matched no specialty.
        size_t length;
    };
    const Case cases[] = {
        {"秘书", 13}, {"写作", 12}, {"翻译", 8},  {"分析", 11}, {"编程", 8},  {"设计", 14},     {"学习", 7},
        {"法务", 10}, {"客服", 12}, {"营销", 20}, {"财务", 12}, {"销售", 12}, {"人事", 11},     {"产品", 12},
        {"研究", 11}, {"社媒", 17}, {"采购", 8},  {"视频", 15}, {"视频制作", 15},
        // No folding of any kind: blanks, traditional characters, other words.
        {"秘书 ", 6}, {" 秘书", 6}, {"祕書", 6},  {"視頻", 6},  {"", 6},     {"secretary", 6},
    };
    for (const auto& c : cases) {
        const auto skills = employee_skills(with_specialty(c.specialty));
        EXPECT_EQ(skills.size(), c.length) << c.specialty;
        // An assertion that stops the test, because `end() - 6` below would point before the start
        // of a shorter list.
        ASSERT_GE(skills.size(), 6u);
        EXPECT_EQ(std::vector<std::string>(skills.end() - 6, skills.end()), kCommon) << c.specialty;
    }
    // Two skills of its own plus the common six make the 8 of the 采购 row above.
    EXPECT_EQ(employee_skills(with_specialty("采购")),
              (std::vector<std::string>{"xlsx-master", "chart-generator", "web-search", "web-fetch", "file-edit", "bash",
                                        "memory", "todos"}));
    EXPECT_EQ(employee_skills(with_specialty("视频制作")), employee_skills(with_specialty("视频")));
    // Skills stored with the employee replace the specialty's list instead of adding to it: the 20
    // entries of 营销 give way to the single "a", and not even the common six are appended.
    EXPECT_EQ(employee_skills(with_specialty("营销", {"a"})), std::vector<std::string>{"a"});
}

TEST_F(EmployeesTest, BuildAgentsList_MainFirstThenEmployeesInFileOrder) {
    auto list = build_agents_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->entries, json::parse(R"([{"id": "main", "subagents": {"allowAgents": ["*"]}}])"));

    // "zed" stands before "amy" and "d2" before "d1", so a list sorted by either id would fail the
    // checks on entries 1 and 2.
    write_text(employees_file(), R"([{"device_id": "d2", "agent_id": "zed", "name": "Z", "specialty": "学习"},
                                     {"device_id": "d1", "agent_id": "amy", "name": "A", "specialty": "", "skills": ["s"]}])");
    list = build_agents_list();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->entries.size(), 3u);
    EXPECT_EQ(list->entries[1], json({{"id", "zed"},
                                      {"skills", {"study-coach", "web-search", "web-fetch", "file-edit", "bash", "memory", "todos"}},
                                      {"subagents", {{"allowAgents", {"*"}}}},
                                      {"workspace", (state() / "agents/zed/workspace").string()}}));
    EXPECT_EQ(list->entries[2]["id"], "amy");
    EXPECT_FALSE(list->employees_error);

    // Readable JSON, but no array. The build still succeeds with the main agent alone; the caller
    // learns of the unusable employees through employees_error and one warning line.
    write_text(employees_file(), "{}");
    const auto lines = stderr_of([&] { list = build_agents_list(); });
    ASSERT_TRUE(list);
    EXPECT_EQ(list->entries.size(), 1u);
    EXPECT_TRUE(list->employees_error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[Employees] ")) << lines[0];
}

TEST_F(EmployeesTest, Sync_ReplacesOnlyTheListAndLeavesOtherFilesAlone) {
    ASSERT_TRUE(sync_config_agents());
    EXPECT_FALSE(fs::exists(config())) << "no configuration is created";

    // The neighbours of the list are there to be kept: `defaults` inside agents, and 1.0, which
    // must come back as a floating-point number and not as the integer 1.
    write_text(config(), R"({"agents": {"defaults": {"x": 1}, "list": [{"id": "old"}]}, "other": [1.0]})");
    const auto backup = config::config_backup_path(config());
    // A sync writes the configuration without refreshing its backup, so this text must still be
    // there afterwards.
    write_text(backup, "previous");
    write_text(employees_file(), R"([{"device_id": "d", "agent_id": "e1", "name": "E", "specialty": "翻译"}])");
    ASSERT_TRUE(sync_config_agents());
    const auto doc = json::parse(slurp(config()));
    EXPECT_EQ(doc["agents"]["defaults"], json({{"x", 1}}));
    // The main agent and "e1". The sync builds the list anew, so "old", which is no employee, is
    // gone.
    EXPECT_EQ(doc["agents"]["list"].size(), 2u);
    EXPECT_EQ(doc["agents"]["list"][1]["id"], "e1");
    EXPECT_TRUE(doc["other"][0].is_number_float());
    EXPECT_EQ(slurp(backup), "previous");
    EXPECT_EQ(slurp(config()).back(), '}');

    // A configuration of null counts as an empty object: it gains `agents`, and that holds nothing
    // but the list.
    write_text(config(), "null");
    ASSERT_TRUE(sync_config_agents());
    EXPECT_EQ(json::parse(slurp(config())).size(), 1u);
    EXPECT_EQ(json::parse(slurp(config()))["agents"].size(), 1u);
}

// An unusable form is no error for the caller: the sync returns success, writes one warning and
// leaves the text as it was.
TEST_F(EmployeesTest, Sync_LeavesFilesOfAnotherFormByteForByteWithAWarning) {
    write_text(employees_file(), R"([{"device_id": "d", "agent_id": "e1", "name": "E", "specialty": "翻译"}])");
    struct Case {
        const char* file;
        const char* text;
    };
    const Case cases[] = {
        {"drumvale.json5", "{\n  // comments\n  agents: {list: []},\n}"},
        {"drumvale.json", "[1, 2]"},
        {"drumvale.json", R"({"agents": "x"})"},
        {"drumvale.json", R"({"agents": [1]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both names are cleared so that the file of the case before cannot be picked up in place
        // of this one.
        fs::remove(state() / "drumvale.json");
        fs::remove(state() / "drumvale.json5");
        write_text(state() / c.file, c.text);
        const auto lines = stderr_of([] { ASSERT_TRUE(sync_config_agents()); });
        EXPECT_EQ(slurp(state() / c.file), c.text);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("[Employees] ")) << lines[0];
    }
}

TEST_F(EmployeesTest, AddAndRemoveKeepTheConfigurationInStep) {
    write_text(config(), R"({"agents": {"list": [{"id": "main"}]}})");
    // The test calls no sync itself: the add and the removal each bring the list up to date. The 8
    // skills below are the 编程 row of the specialty table.
    ASSERT_TRUE(add_local_employee(employee("x1", "X", "编程")));
    auto list = json::parse(slurp(config()))["agents"]["list"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1]["skills"].size(), 8u);
    ASSERT_TRUE(remove_local_employee("x1", kOwner));
    list = json::parse(slurp(config()))["agents"]["list"];
    EXPECT_EQ(list.size(), 1u);
}

}  // namespace
}  // namespace kestrun::workspace
