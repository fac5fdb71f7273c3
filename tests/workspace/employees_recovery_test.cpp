// Employee changes cut between their writes (as a kill would leave them), then the panel's
// start: employees.json, the agent folders and the configuration's agent list agree again.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include "employees_fixture.h"
#include "shell/command_table.h"
#include "workspace/agents_list.h"
#include "workspace/employee_commands.h"
#include "workspace/employee_recovery.h"

namespace kestrun::workspace {
namespace {

using testing::slurp;
using testing::write_text;

// The start as the panel runs it: the start tasks the employees' registration adds.
void start_panel() {
    CommandTable table;
    register_employee_commands(table);
    ASSERT_FALSE(table.start_tasks().empty());
    run_start_tasks(table);
}

// A change that ends at `cut` as if the panel were killed there.
ChangePoint cut_at(std::string cut) {
    return [cut = std::move(cut)](std::string_view point) -> Status {
        if (point == cut) return fail("killed at " + cut);
        return {};
    };
}

class EmployeeRecoveryTest : public EmployeesTest {
protected:
    fs::path removals() const { return state() / "employees-removing.json"; }
    json agent_list() const { return json::parse(slurp(config()))["agents"]["list"]; }
    std::vector<std::string> stored_ids() const {
        const auto employees = load_local_employees();
        EXPECT_TRUE(employees) << employees.error();
        std::vector<std::string> ids;
        for (const auto& e : employees.value_or(std::vector<LocalEmployee>{})) ids.push_back(e.agent_id);
        return ids;
    }

    // Two employees, "keep" and "gone", in all three places; a folder "stray" of no employee.
    void make_base() {
        std::error_code ec;
        fs::remove_all(state(), ec);
        write_text(config(), R"({"agents": {"defaults": {"model": "m"}}, "gateway": {"port": 18789}})");
        testing::stderr_lines_of([&] {
            ASSERT_TRUE(add_local_employee(employee("keep", "Kim", "写作")));
            ASSERT_TRUE(add_local_employee(employee("gone", "Gus", "编程")));
        });
        write_text(agent("stray") / "sessions/s.jsonl", "{}");
    }

    // Every employee has its SOUL.md and its agent; every agent but the main one is an
    // employee's; no removal is left noted.
    void expect_in_step() {
        const auto list = agent_list();
        ASSERT_TRUE(list.is_array());
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list[0]["id"], "main");
        std::set<std::string> agents;
        for (const auto& entry : list) agents.insert(entry["id"].get<std::string>());
        const auto ids = stored_ids();
        for (const auto& id : ids) {
            EXPECT_TRUE(fs::is_regular_file(agent(id) / "workspace/SOUL.md")) << id;
            EXPECT_TRUE(agents.contains(id)) << id << " has no agent";
        }
        for (const auto& id : agents) {
            if (id == "main") continue;
            EXPECT_NE(std::ranges::find(ids, id), ids.end()) << id << " is no employee's agent";
        }
        EXPECT_FALSE(fs::exists(removals()));
        EXPECT_EQ(json::parse(slurp(config()))["agents"]["defaults"], (json{{"model", "m"}}));
    }
};

TEST_F(EmployeeRecoveryTest, AChangeCutAtAnyWriteIsFinishedOrHarmlessAfterTheStart) {
    struct Case {
        const char* change;  // "add new", "add keep" (again), "remove gone", "remove stray"
        const char* cut;
        bool employee_after;  // whether the agent id is an employee after the start
    };
    const Case cases[] = {
        {"add new", "workspace", false},        {"add new", "employees.json", true},
        {"add new", "agents.list", true},       {"add keep", "workspace", true},
        {"add keep", "employees.json", true},   {"remove gone", "noted", false},
        {"remove gone", "employees.json", false}, {"remove gone", "agents.list", false},
        {"remove gone", "workspace", false},    {"remove stray", "noted", false},
        {"remove stray", "agents.list", false}, {"remove stray", "workspace", false},
    };
    for (const auto& c : cases) {
        const std::string change = c.change;
        const std::string id = change.substr(change.find(' ') + 1);
        SCOPED_TRACE(change + " cut after " + c.cut);
        make_base();
        const auto keep_soul = slurp(agent("keep") / "workspace/SOUL.md");

        const Status cut = change.starts_with("add") ? add_local_employee(employee(id, "New"), cut_at(c.cut))
                                                     : remove_local_employee(id, kOwner, cut_at(c.cut));
        ASSERT_FALSE(cut);
        ASSERT_EQ(cut.error(), std::string("killed at ") + c.cut);

        testing::stderr_lines_of([] { start_panel(); });
        expect_in_step();
        const auto ids = stored_ids();
        EXPECT_EQ(std::ranges::find(ids, id) != ids.end(), c.employee_after);
        EXPECT_NE(std::ranges::find(ids, "keep"), ids.end());
        if (change.starts_with("remove")) {
            EXPECT_FALSE(fs::exists(agent(id))) << "the folder of a removed employee goes";
        }
        if (change == "add keep") {
            EXPECT_EQ(slurp(agent("keep") / "workspace/SOUL.md"), "# soul of New");
        } else {
            EXPECT_EQ(slurp(agent("keep") / "workspace/SOUL.md"), keep_soul);
        }
        // A second start finds nothing to do.
        const auto settled = slurp(config());
        EXPECT_EQ(testing::stderr_lines_of([] { start_panel(); }), std::vector<std::string>{});
        EXPECT_EQ(slurp(config()), settled);
    }
}

// An add cut before its record leaves agents/<id>; the start removes such a folder when
// it holds nothing but what an add makes and its id is no employee's nor an agent of the
// configuration. Anything else keeps it: a folder of the user's is never deleted.
TEST_F(EmployeeRecoveryTest, TheStartRemovesOnlyTheFoldersOfCutAdds) {
    struct Case {
        const char* name;
        std::function<void()> make;  // makes agents/<id>
        const char* id;
        bool removed;
    };
    const auto cut_add = [](const char* id) {
        testing::stderr_lines_of([&] { ASSERT_FALSE(add_local_employee(employee(id, "Cut"), cut_at("workspace"))); });
    };
    const auto with_file = [this](const char* id, const char* file) {
        return [this, id, file] {
            fs::create_directories(agent(id) / "workspace");
            if (*file) write_text(agent(id) / file, "x");
        };
    };
    const Case cases[] = {
        {"the first add ever, cut", [&] { cut_add("new"); }, "new", true},
        {"an add cut beside employees",
         [&] {
             testing::stderr_lines_of([] { ASSERT_TRUE(add_local_employee(employee("kim"))); });
             cut_add("new");
         },
         "new", true},
        {"an empty workspace", with_file("new", ""), "new", true},
        {"an empty agent folder", [&] { fs::create_directories(agent("new")); }, "new", true},
        {"a file of the user's beside SOUL.md",
         [&] {
             cut_add("new");
             write_text(agent("new") / "workspace/notes.md", "mine");
         },
         "new", false},
        {"the gateway's sessions", with_file("new", "sessions/s.jsonl"), "new", false},
        {"a file beside the workspace", with_file("new", "MEMORY.md"), "new", false},
        {"SOUL.md a link",
         [&] {
             fs::create_directories(agent("new") / "workspace");
             write_text(root / "outside.md", "outside");
             fs::create_symlink(root / "outside.md", agent("new") / "workspace/SOUL.md");
         },
         "new", false},
        {"the workspace a link",
         [&] {
             fs::create_directories(agent("new"));
             fs::create_directories(root / "outside");
             fs::create_directory_symlink(root / "outside", agent("new") / "workspace");
         },
         "new", false},
        {"an agent of the configuration", [&] { cut_add("listed"); }, "listed", false},
        {"the main agent's folder", with_file("main", "workspace/SOUL.md"), "main", false},
        {"a configuration that is not plain JSON",
         [&] {
             write_text(config(), "{\n  // json5\n  agents: {}\n}");
             cut_add("new");
         },
         "new", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(state(), ec);
        fs::remove_all(root / "outside", ec);
        fs::remove(root / "outside.md", ec);
        write_text(config(), R"({"agents": {"list": [{"id": "main"}, {"id": "listed", "workspace": "/w"}]}})");
        c.make();
        ASSERT_TRUE(fs::exists(agent(c.id)));
        const auto config_before = slurp(config());

        const auto lines = testing::stderr_lines_of([] { start_panel(); });
        EXPECT_EQ(fs::exists(agent(c.id)), !c.removed);
        if (c.removed) {
            EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                                 "[Employees] Removed agents/{} left by an add that did not finish", c.id)});
            EXPECT_TRUE(fs::is_directory(state() / "agents")) << "only the agent's folder goes";
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{});
        }
        EXPECT_EQ(slurp(config()), config_before);
        if (fs::exists(root / "outside.md")) {
            EXPECT_EQ(slurp(root / "outside.md"), "outside");
        }
    }
}

// A removal cut short is finished by the next change too, before that change begins; an
// add of the same agent id then starts afresh and stays (the start does not undo it).
TEST_F(EmployeeRecoveryTest, TheNextChangeFinishesACutRemoval) {
    make_base();
    ASSERT_FALSE(remove_local_employee("gone", kOwner, cut_at("employees.json")));
    ASSERT_TRUE(fs::exists(removals()));
    auto lines = testing::stderr_lines_of([&] { ASSERT_TRUE(add_local_employee(employee("other"))); });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[Employees] Agent list put in step with employees.json: 0 added, 1 removed",
                         "[Employees] Finished removing local employee agent_id=gone",
                         "[Employees] Added local employee agent_id=other"}));
    EXPECT_FALSE(fs::exists(agent("gone")));
    expect_in_step();

    ASSERT_FALSE(remove_local_employee("keep", kOwner, cut_at("agents.list")));
    write_text(agent("keep") / "sessions/s.jsonl", "the removed employee's");
    lines = testing::stderr_lines_of([&] { ASSERT_TRUE(add_local_employee(employee("keep", "Kim again"))); });
    EXPECT_EQ(lines, (std::vector<std::string>{"[Employees] Finished removing local employee agent_id=keep",
                                               "[Employees] Added local employee agent_id=keep"}));
    EXPECT_FALSE(fs::exists(agent("keep") / "sessions"));
    testing::stderr_lines_of([] { start_panel(); });
    expect_in_step();
    EXPECT_EQ(load_local_employees().value().back().name, "Kim again");
    EXPECT_EQ(slurp(agent("keep") / "workspace/SOUL.md"), "# soul of Kim again");
}

// The start's repair touches employee entries only: the main agent and the agents made by
// hand stay, also one that looks much like an employee's; an entry of exactly an
// employee's form whose employee is gone (as a cut removal of an earlier version left it)
// goes; a list in step is not written at all.
TEST_F(EmployeeRecoveryTest, TheStartRepairsOnlyEmployeeEntries) {
    const auto workspace_of = [&](const std::string& id) { return (agent(id) / "workspace").string(); };
    const json all_subagents = {{"allowAgents", {"*"}}};
    const json main_entry = {{"id", "main"}, {"subagents", all_subagents}, {"model", "mine"}};
    const json hand_made[] = {
        {{"id", "mine"}, {"workspace", (home() / "elsewhere").string()}},
        {{"id", "near"}, {"skills", {"bash"}}, {"subagents", all_subagents}, {"workspace", workspace_of("near")},
         {"model", "x"}},
        {{"id", "near2"}, {"skills", {"bash"}}, {"subagents", {{"allowAgents", {"main"}}}},
         {"workspace", workspace_of("near2")}},
        {{"id", "near3"}, {"skills", json::array()}, {"subagents", all_subagents}, {"workspace", workspace_of("near3")}},
        {{"id", "main"}, {"skills", {"bash"}}, {"subagents", all_subagents}, {"workspace", workspace_of("main")}},
    };
    const json left_over = {
        {"id", "old"}, {"skills", {"a", "b"}}, {"subagents", all_subagents}, {"workspace", workspace_of("old")}};

    ASSERT_TRUE(add_local_employee(employee("kept", "Kai")));
    ASSERT_TRUE(add_local_employee(employee("missing", "Mo")));
    json list = json::array({main_entry});
    for (const auto& entry : hand_made) list.push_back(entry);
    list.push_back(left_over);
    list.push_back(employee_agent_entry(load_local_employees().value()[0], state()));  // "kept"
    write_text(config(), json({{"agents", {{"list", list}}}}).dump(2));

    const auto lines = testing::stderr_lines_of([] { start_panel(); });
    EXPECT_EQ(lines, std::vector<std::string>{
                         "[Employees] Agent list put in step with employees.json: 1 added, 1 removed"});
    json expected = json::array({main_entry});
    for (const auto& entry : hand_made) expected.push_back(entry);
    expected.push_back(list.back());
    expected.push_back(employee_agent_entry(load_local_employees().value()[1], state()));  // "missing"
    EXPECT_EQ(agent_list(), expected);

    const auto settled = slurp(config());
    EXPECT_EQ(testing::stderr_lines_of([] { start_panel(); }), std::vector<std::string>{});
    EXPECT_EQ(slurp(config()), settled);
}

// Without employees.json nor a noted removal the start reads nothing and creates nothing;
// a configuration it cannot read as plain JSON, or whose agents it does not know, stays
// byte for byte.
TEST_F(EmployeeRecoveryTest, TheStartLeavesWhatItCannotReadAlone) {
    start_panel();
    EXPECT_FALSE(fs::exists(state()));

    ASSERT_TRUE(add_local_employee(employee("e1")));
    for (const char* text : {"{\n  // json5\n  agents: {}\n}", R"({"agents": []})", R"({"agents": {"list": "x"}})",
                             "[]"}) {
        SCOPED_TRACE(text);
        write_text(config(), text);
        EXPECT_EQ(testing::stderr_lines_of([] { start_panel(); }), std::vector<std::string>{});
        EXPECT_EQ(slurp(config()), text);
    }
}

// A noted id that is no agent id (a hand-edited note) deletes nothing.
// A noted id that is no agent id (a hand-edited note) deletes nothing; a note that is no
// list of texts is said and dropped, and blocks no change.
TEST_F(EmployeeRecoveryTest, ANoteOfOtherThingsDeletesNothing) {
    write_text(agent("main") / "sessions/s.jsonl", "main's sessions");
    write_text(state() / "keep.txt", "state");
    for (const char* note : {R"(["..", "main", "a/../..", "", "a\\b"])", "{}", "[1]", "not json"}) {
        SCOPED_TRACE(note);
        write_text(removals(), note);
        testing::stderr_lines_of([] { start_panel(); });
        EXPECT_EQ(slurp(agent("main") / "sessions/s.jsonl"), "main's sessions");
        EXPECT_EQ(slurp(state() / "keep.txt"), "state");
        EXPECT_FALSE(fs::exists(removals()));

        write_text(removals(), note);
        testing::stderr_lines_of([&] { EXPECT_TRUE(add_local_employee(employee("e1"))); });
        testing::stderr_lines_of([&] { EXPECT_TRUE(remove_local_employee("e1", kOwner)); });
        EXPECT_FALSE(fs::exists(removals()));
        EXPECT_EQ(slurp(agent("main") / "sessions/s.jsonl"), "main's sessions");
    }
}

}  // namespace
}  // namespace kestrun::workspace
