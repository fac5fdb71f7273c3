// The local employees store: employees.json, the agent workspaces and the commands.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "employees_fixture.h"
#include "workspace/agents_list.h"

namespace kestrun::workspace {
namespace {

using testing::slurp;
using testing::write_text;

// Fixes the stored form to the byte and checks that the list command gives the same records in the
// same member order.
TEST_F(EmployeesTest, EmployeesJsonIsWrittenByteForByteAndListedInTheSameForm) {
    auto listed = list_local_employees();
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, ordered_json::array());
    EXPECT_FALSE(fs::exists(state())) << "listing creates nothing";

    std::vector<std::string> lines;
    auto first = employee("sec-1", "Ann", "秘书");
    auto second = employee("mk-2", "Bo \"B\"", "营销", {"x", "y"});
    // The fixture names an owner by default, which would add an "owner" member to each record.
    // Without one the member is left out, as the expected text shows.
    first.owner = second.owner = "";
    lines = stderr_of([&] { ASSERT_TRUE(add_local_employee(first)); });
    EXPECT_EQ(lines, std::vector<std::string>{"[Employees] Added local employee agent_id=sec-1"});
    ASSERT_TRUE(add_local_employee(second));

    // Empty skills leave the member out, as with "sec-1". Chinese text stays as plain UTF-8,
    // quotes are escaped, the indent is two spaces and no line break follows the closing bracket.
    const std::string expected = R"([
  {
    "device_id": "dev-sec-1",
    "agent_id": "sec-1",
    "name": "Ann",
    "specialty": "秘书"
  },
  {
    "device_id": "dev-mk-2",
    "agent_id": "mk-2",
    "name": "Bo \"B\"",
    "specialty": "营销",
    "skills": [
      "x",
      "y"
    ]
  }
])";
    EXPECT_EQ(slurp(employees_file()), expected);
    listed = list_local_employees();
    ASSERT_TRUE(listed);
    // This comparison works because the listing is an ordered_json, which keeps members as
    // inserted. The plain json type sorts them by key and would put agent_id before device_id.
    EXPECT_EQ(listed->dump(2), expected);
    EXPECT_EQ(slurp(agent("sec-1") / "workspace/SOUL.md"), "# soul of Ann");
}

// An add for a known agent id by the same owner is no error. Name, specialty and skills of the
// second call are dropped; only its soul text takes effect.
TEST_F(EmployeesTest, AddingAgain_KeepsTheFirstRecordAndTakesTheNewSoul) {
    ASSERT_TRUE(add_local_employee(employee("a1", "First")));
    auto again = employee("a1", "Second", "写作", {"z"});
    // A Windows line break, a two-byte UTF-8 letter and a final line break show that the soul is
    // written byte for byte, without any conversion of line ends.
    again.soul_template = "line one\r\nzwei \xC3\xBC\n";
    ASSERT_TRUE(add_local_employee(again));
    const auto stored = load_local_employees();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().name, "First");
    EXPECT_EQ(stored->front().skills, std::vector<std::string>{});
    EXPECT_EQ(slurp(agent("a1") / "workspace/SOUL.md"), again.soul_template);
}

// The owner goes with the record, after the members an older reader knows; once recorded it
// never changes, and a record stored without one takes the first owner named for it.
TEST_F(EmployeesTest, TheOwnerIsStoredWithTheRecordAndKeptForGood) {
    auto owned = employee("sec-1");
    // Mixed letter case on purpose: the record below holds "0xabc1", so owners are put in lower
    // case before they are stored.
    owned.owner = "0xAbC1";
    ASSERT_TRUE(add_local_employee(owned));
    auto unowned = employee("mk-2");
    unowned.owner = "";
    ASSERT_TRUE(add_local_employee(unowned));
    EXPECT_EQ(slurp(employees_file()), R"([
  {
    "device_id": "dev-sec-1",
    "agent_id": "sec-1",
    "name": "Ann",
    "specialty": "秘书",
    "owner": "0xabc1"
  },
  {
    "device_id": "dev-mk-2",
    "agent_id": "mk-2",
    "name": "Ann",
    "specialty": "秘书"
  }
])");

    struct Case {
        const char* what;
        std::string device_id;
        std::string owner;
        // The owner on record after the call, which need not be the one asked for. It is empty
        // when no employee has the device id, and that too counts as success, not as an error.
        std::optional<std::string> answer;
    };
    // The order of the rows matters, as they share one employees.json: the third finds "0xdef2"
    // because the second recorded it.
    const Case cases[] = {
        {"another account cannot take an owned employee", "dev-sec-1", "0xdef2", "0xabc1"},
        {"an employee without an owner takes one", "dev-mk-2", "0xDEF2", "0xdef2"},
        {"and keeps it", "dev-mk-2", "0xabc1", "0xdef2"},
        {"no such device", "dev-none", "0xabc1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = set_local_employee_owner(c.device_id, c.owner);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(*answer, c.answer) << c.what;
    }
    // An add for another account hands the owned employee over to nobody: refused, its soul kept.
    auto again = employee("sec-1", "Eve");
    // The refusal has to come before the soul is written; otherwise another account could replace
    // SOUL.md while the record stayed untouched.
    again.owner = "0xdef2";
    EXPECT_EQ(add_local_employee(again).error(), "Local employee sec-1 belongs to another account");
    EXPECT_EQ(slurp(agent("sec-1") / "workspace/SOUL.md"), "# soul of Ann");
    again.owner = "0XABC1";  // its own account, in another letter case
    ASSERT_TRUE(add_local_employee(again));
    EXPECT_EQ(slurp(agent("sec-1") / "workspace/SOUL.md"), "# soul of Eve");
    const auto stored = load_local_employees();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).owner, "0xabc1");
    EXPECT_EQ(stored->at(1).owner, "0xdef2");
    // An empty owner is an error even for an employee that already has one, so the call cannot be
    // used merely to ask for the recorded owner.
    EXPECT_FALSE(set_local_employee_owner("dev-sec-1", ""));

    // A record whose owner is no text reads as one without an owner.
    write_text(employees_file(), R"([{"device_id":"d","agent_id":"a","name":"n","specialty":"s","owner":7}])");
    // Milder than for the required members: a number as device_id makes the whole file unreadable,
    // while a number as owner only leaves the employee without one.
    const auto odd = load_local_employees();
    ASSERT_TRUE(odd) << odd.error();
    EXPECT_EQ(odd->at(0).owner, "");
}

// An owner of white space names no account: where an owner would be recorded it is
// refused, and nothing is written (an employee recorded with it would be refused to every
// account for good).
TEST_F(EmployeesTest, ABlankOwnerIsRefusedAndNothingIsWritten) {
    // An add accepts the empty string as "no owner given". The blank texts below are different:
    // they look like a given owner but name nobody.
    auto unowned = employee("mk-2");
    unowned.owner = "";
    ASSERT_TRUE(add_local_employee(unowned));
    const auto before = slurp(employees_file());
    const std::string refused = "Invalid owner: the account is blank";
    // Takes both the result of set_local_employee_owner and that of an add. An accepted blank
    // owner shows up as "(taken)" in the comparison, so the error is not read from a successful
    // result.
    const auto error_of = [](const auto& answer) { return answer ? std::string("(taken)") : answer.error(); };
    struct Case {
        const char* what;
        std::string owner;
    };
    // The last row is U+00A0 and U+3000 in UTF-8. A check for ASCII white space alone would take
    // these bytes for a real account.
    const Case cases[] = {
        {"spaces", "   "},
        {"a tab and a line break", "\t\r\n"},
        {"a no-break and an ideographic space", "\xC2\xA0\xE3\x80\x80"},
    };
    // Each blank goes through the three ways an owner can reach a record: setting it, adding a new
    // employee, and adding again an employee that has none.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(set_local_employee_owner("dev-mk-2", c.owner)), refused) << c.what;
        auto added = employee("new-1");
        added.owner = c.owner;
        EXPECT_EQ(error_of(add_local_employee(added)), refused) << c.what;
        auto again = employee("mk-2");
        again.owner = c.owner;
        EXPECT_EQ(error_of(add_local_employee(again)), refused) << c.what;
        EXPECT_EQ(slurp(employees_file()), before) << c.what;
        // The owner is checked before the workspace is made, so a refused add leaves no folder
        // behind.
        EXPECT_FALSE(fs::exists(agent("new-1"))) << c.what;
    }
    // Here the empty string is refused like a blank one, unlike in an add, where it stands for no
    // owner.
    EXPECT_EQ(error_of(set_local_employee_owner("dev-mk-2", "")), refused);
    // The employee still takes a real owner afterwards.
    const auto owner = set_local_employee_owner("dev-mk-2", "0xDEF2");
    // Proves that the refused calls left the owner open: had one of the blanks been recorded, this
    // call would answer with that one.
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, std::optional<std::string>("0xdef2"));
}

TEST_F(EmployeesTest, RemovingDeletesTheFolderAlsoForAnUnknownId) {
    ASSERT_TRUE(add_local_employee(employee("keep")));
    ASSERT_TRUE(add_local_employee(employee("drop")));
    // A folder without a record in employees.json. No owner is stored for it that the removal
    // could compare with the account.
    write_text(agent("stray") / "sessions/s.jsonl", "{}");
    const auto before = slurp(employees_file());

    const auto lines = stderr_of([&] { ASSERT_TRUE(remove_local_employee("stray", kOwner)); });
    EXPECT_EQ(lines, std::vector<std::string>{"[Employees] Removed local employee agent_id=stray"});
    EXPECT_FALSE(fs::exists(agent("stray")));
    // Removing an unknown id deletes the folder only; the records of "keep" and "drop" stay byte
    // for byte the same.
    EXPECT_EQ(slurp(employees_file()), before);

    ASSERT_TRUE(remove_local_employee("drop", kOwner));
    EXPECT_FALSE(fs::exists(agent("drop")));
    const auto stored = load_local_employees();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().agent_id, "keep");
}

// A removal is made for an account; only the employee's recorded owner removes it. Any
// other account, a blank one, or an employee with no recorded owner: the record, the agent
// and the folder all stay.
TEST_F(EmployeesTest, OnlyTheRecordedOwnerRemovesAnEmployee) {
    // The configuration must exist before the adds, because a sync creates none. Without it there
    // would be no agent list to compare after the refusals.
    write_text(config(), "{}");
    auto unowned = employee("old");
    unowned.owner = "";
    ASSERT_TRUE(add_local_employee(employee("sales")));
    ASSERT_TRUE(add_local_employee(unowned));
    write_text(agent("sales") / "sessions/s.jsonl", "A's sessions");
    const auto records = slurp(employees_file());
    const auto agents = slurp(config());
    struct Case {
        const char* agent_id;
        const char* account;
        const char* error;
    };
    // The last two rows show that a missing owner is no free pass: the employee is kept from
    // everyone, even from the account used for the other employees.
    const Case cases[] = {
        {"sales", "0xb0b", "Local employee sales belongs to another account"},
        {"sales", "", "No account named for removing local employee sales"},
        {"old", kOwner, "Local employee old has no recorded owner; it is kept"},
        {"old", "0xb0b", "Local employee old has no recorded owner; it is kept"},
    };
    // The cases can share one set of files, since each of them must leave records, agent list and
    // folders exactly as the first found them.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.agent_id) + " for " + c.account);
        const auto removed = remove_local_employee(c.agent_id, c.account);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), c.error);
        EXPECT_EQ(slurp(employees_file()), records);
        EXPECT_EQ(slurp(config()), agents);
        EXPECT_EQ(slurp(agent("sales") / "sessions/s.jsonl"), "A's sessions");
        EXPECT_TRUE(fs::exists(agent("old") / "workspace/SOUL.md"));
        EXPECT_FALSE(fs::exists(state() / "employees-removing.json")) << "nothing noted for the start either";
    }
    ASSERT_TRUE(remove_local_employee("sales", "0xa11ce"));  // the owner, in any letter case
    EXPECT_FALSE(fs::exists(agent("sales")));
}

TEST_F(EmployeesTest, RefusedAgentIdsCreateAndDeleteNothing) {
    // The ids below aim at this folder or at the state folder above it. The two files written here
    // are what a wrongly accepted id could delete.
    write_text(agent("main") / "sessions/s.jsonl", "main's sessions");
    write_text(state() / "keep.txt", "state");
    // Other spellings of "main" would reach the same folder on a file system that ignores letter
    // case. Separators, ".." and the colon could lead out of the agents folder, and Windows drops
    // a trailing dot or space, so "a." would mean "a". The last id is given its length because a
    // plain literal would end at the zero byte.
    const std::string ids[] = {"main", "MAIN", "Main", "..", ".", "a/../..", "../x", "a\\b", "c:x", "a.", "a ",
                               "a\t", "", std::string("a\0b", 3)};
    for (const auto& id : ids) {
        // PrintToString escapes the tab and the zero byte, so the trace shows which id failed.
        SCOPED_TRACE(::testing::PrintToString(id));
        const auto added = add_local_employee(employee(id));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "Invalid agent id: " + id);
        const auto removed = remove_local_employee(id, kOwner);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "Invalid agent id: " + id);
    }
    EXPECT_EQ(slurp(agent("main") / "sessions/s.jsonl"), "main's sessions");
    EXPECT_EQ(slurp(state() / "keep.txt"), "state");
    EXPECT_FALSE(fs::exists(employees_file()));
    // Looks at the whole agents folder, as a refused id might have made a folder under a name
    // other than its own.
    std::vector<std::string> agents;
    for (const auto& e : fs::directory_iterator(state() / "agents")) agents.push_back(e.path().filename().string());
    EXPECT_EQ(agents, std::vector<std::string>{"main"});

    // The other side of the rule: dots inside or in front, letters beyond ASCII and names that
    // only begin with "main" are allowed.
    for (const char* fine : {"a.b", "x-1", ".hidden", "员工", "mainly"}) EXPECT_TRUE(is_valid_agent_id(fine)) << fine;
}

// The agent (it has a shell) can plant links in the state folder. A link where the add
// makes a folder is refused and nothing is written through it; a link in SOUL.md's place is replaced by the file. A
// removal never deletes through an `agents` that is a link.
TEST_F(EmployeesTest, LinksOnTheAgentWorkspaceRoadAreNotFollowed) {
    // Each case puts one link on the way to the workspace and leaves the folders above it real, so
    // the refusal can only be due to that link.
    struct Case {
        const char* link;    // made below the state folder
        const char* target;  // below `outside`
        const char* refusal;
    };
    // The relative target counts from the folder that holds the link, agents/e1: four steps up
    // pass agents, the state folder and the home folder and end in root, beside `outside`.
    const Case cases[] = {
        {"agents", "", "agents is a symbolic link"},
        {"agents/e1", "e1", "e1 is a symbolic link"},
        {"agents/e1/workspace", "e1/workspace", "workspace is a symbolic link"},
        {"agents/e1/workspace", "../../../../outside/e1/workspace", "workspace is a symbolic link"},  // relative
    };
    const auto outside = root / "outside";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        std::error_code ec;
        fs::remove_all(state(), ec);
        fs::remove_all(outside, ec);
        fs::create_directories(outside / "e1/workspace");
        write_text(outside / "e1/notes.txt", "the user's");
        fs::create_directories((state() / c.link).parent_path());
        // A relative target is used as written; joined to `outside` it would become an absolute
        // path and the case would test nothing new.
        const fs::path target = std::string(c.target).starts_with("..") ? fs::path(c.target) : outside / c.target;
        fs::create_directory_symlink(target, state() / c.link);
        // Makes sure that the link leads to a real folder. A dangling link could make the add fail
        // for another reason and hide whether links are followed.
        ASSERT_TRUE(fs::is_directory(state() / c.link / (std::string(c.link) == "agents" ? "e1" : "")));

        const auto added = add_local_employee(employee("e1"));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), fmt::format("Failed to create agent workspace: {}", c.refusal));
        // In all four cases the followed link would end in outside/e1/workspace, so a soul written
        // through it would appear there.
        EXPECT_FALSE(fs::exists(outside / "e1/workspace/SOUL.md"));
        EXPECT_FALSE(fs::exists(outside / "e1/SOUL.md"));
        EXPECT_FALSE(fs::exists(employees_file())) << "no record of a refused add";
        EXPECT_TRUE(fs::is_symlink(state() / c.link));
    }

    // `agents` a link: a removal refuses rather than deletes outside/e1.
    std::error_code ec;
    // `outside` is kept from the last case, with e1/notes.txt in it. Only the state folder is
    // built anew, this time with `agents` as the link.
    fs::remove_all(state(), ec);
    fs::create_directories(state());
    fs::create_directory_symlink(outside, state() / "agents");
    // No record exists for "e1", so the removal gets as far as the folder. Followed through the
    // link, agents/e1 would be outside/e1.
    const auto removed = remove_local_employee("e1", kOwner);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Failed to remove agent workspace: agents is a symbolic link");
    EXPECT_EQ(slurp(outside / "e1/notes.txt"), "the user's");

    // A link in SOUL.md's place: the file takes its place, the link's target is untouched.
    fs::remove_all(state(), ec);
    // The remove_all before this takes away the `agents` link itself and does not follow it, which
    // is why `outside` can be used again.
    write_text(outside / "soul.txt", "not the agent's");
    fs::create_directories(agent("e2") / "workspace");
    fs::create_symlink(outside / "soul.txt", agent("e2") / "workspace/SOUL.md");
    ASSERT_TRUE(add_local_employee(employee("e2", "Eve")));
    // Opening the existing path for writing would go through the link and change soul.txt. Here
    // the link is gone, and the soul stands in a regular file of its own.
    EXPECT_FALSE(fs::is_symlink(agent("e2") / "workspace/SOUL.md"));
    EXPECT_EQ(slurp(agent("e2") / "workspace/SOUL.md"), "# soul of Eve");
    EXPECT_EQ(slurp(outside / "soul.txt"), "not the agent's");
}

TEST_F(EmployeesTest, TheStrictReaderRefusesTheWholeFileAndNothingOverwritesIt) {
    // One fault is enough to refuse the whole list. An empty file is an error and not an empty
    // list, a comment after the array is not accepted, and "skills" may be absent or an empty
    // array but not null.
    const char* bad[] = {
        "{}",
        "",
        "[1]",
        R"([{"device_id": "d", "agent_id": "a", "name": "n"}])",
        R"([{"device_id": 5, "agent_id": "a", "name": "n", "specialty": "s"}])",
        R"([{"device_id": "d", "agent_id": "a", "name": "n", "specialty": "s", "skills": "x"}])",
        R"([{"device_id": "d", "agent_id": "a", "name": "n", "specialty": "s", "skills": [1]}])",
        R"([{"device_id": "d", "agent_id": "a", "name": "n", "specialty": "s", "skills": null}])",
        "[] // note",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        write_text(employees_file(), text);
        const auto listed = list_local_employees();
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().starts_with("Failed to parse employees.json: ")) << listed.error();
        // Adding and removing read the records first and pass the reader's error on unchanged.
        // Going on with an empty list instead would overwrite every record in the file.
        EXPECT_EQ(add_local_employee(employee("new")).error(), listed.error());
        EXPECT_EQ(remove_local_employee("new", kOwner).error(), listed.error());
        EXPECT_EQ(slurp(employees_file()), text);
    }

    // The byte FF cannot occur in UTF-8. The text is refused before it is parsed, hence "read" and
    // not "parse" in the message.
    write_text(employees_file(), "[\"\xFF\"]");
    EXPECT_TRUE(list_local_employees().error().starts_with("Failed to read employees.json: "));

    // Members the reader does not know are accepted, unlike known ones of a wrong type.
    write_text(employees_file(),
               R"([{"device_id": "d", "agent_id": "a", "name": "n", "specialty": "s", "note": {"x": 1}, "skills": []}])");
    ASSERT_TRUE(list_local_employees());
    // An add writes the file again from the fields it knows, so "note" is lost even though the
    // record that held it was not the one being added.
    ASSERT_TRUE(add_local_employee(employee("b")));
    EXPECT_EQ(slurp(employees_file()).find("note"), std::string::npos) << "unknown members go at the next write";
}

// Each add reads employees.json, extends it and writes it back. If two of them overlapped, the
// later write would drop the other's record, and the count would fall below 8.
TEST_F(EmployeesTest, ConcurrentAddsKeepEveryRecord) {
    write_text(config(), "{}");
    constexpr int kAdds = 8;
    std::vector<std::thread> adders;
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // does not move. The results are read only after the joins.
    std::vector<Status> results(kAdds);
    for (int i = 0; i < kAdds; ++i) {
        // `i` is captured by value, because the loop changes it while the threads are running.
        adders.emplace_back([&, i] { results[i] = add_local_employee(employee("agent-" + std::to_string(i))); });
    }
    for (auto& t : adders) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << r.error();

    const auto stored = load_local_employees();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), size_t{kAdds});
    const auto list = json::parse(slurp(config()))["agents"]["list"];
    // Eight employees and the main agent make 9. A sync that had read the records early but wrote
    // its list last would leave fewer.
    EXPECT_EQ(list.size(), size_t{kAdds + 1}) << "the last sync saw every employee";
}

}  // namespace
}  // namespace kestrun::workspace
