// What every system's children must do: captured streams and exit codes, the environment
// and folder they are given, no input, waits with limits, and a kill that ends the whole
// tree (but not a detached start). The child is the helper program child_helper.
// Groups, sessions, descriptors and search paths: process_linux_test.cpp; handles, batch
// files, variable names without case and search paths: process_windows_test.cpp.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "platform/paths.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ends_soon;
using testing::published;
using testing::running;
using testing::slurp;

// Each test scripts its child as a flat list of steps, a verb followed by its operand where it
// takes one, so {"out", "a", "exit", "3"} prints a and then ends with code 3. The Child that spawn
// returns is then waited for or killed, and its pid() is -1 from then on.
Command helper(std::vector<std::string> steps) { return testing::helper_command("child_helper", std::move(steps)); }

class ProcessTest : public testing::ScratchEnv {};

// Search paths are built with the system's own separator and never gain an empty entry
// (the current folder).
TEST(SearchPathTest, JoinsAndSplitsWithTheSystemsSeparator) {
    // A string of one character, not a char: adding a char to a literal such as "a" would move a
    // pointer instead of joining text.
    const std::string sep(1, search_path_separator());
    EXPECT_EQ(search_path_with("first", std::nullopt), "first");
    // An empty search path counts as an unset one. Joining it blindly would leave a separator at
    // the end, and with it an empty entry.
    EXPECT_EQ(search_path_with("first", std::string()), "first");
    EXPECT_EQ(search_path_with("first", "a" + sep + "b"), "first" + sep + "a" + sep + "b");

    // The last row has a leading, a doubled and a trailing separator. With ":" it reads ":a::b:",
    // which splits into five pieces, three of them empty, and just a and b may come back.
    struct Case {
        std::string text;
        std::vector<std::string> folders;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a" + sep + "b", {"a", "b"}},
        {sep + "a" + sep + sep + "b" + sep, {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(search_path_folders(c.text), c.folders) << c.text;
}


TEST_F(ProcessTest, CapturesBothStreamsAndHowTheChildEnded) {
    // The second row sends a zero byte between its two outputs. Its expected text is built with
    // the length 3, as a literal alone would end at the zero and compare as "a".
    struct Case {
        std::vector<std::string> steps;
        std::string out, err, described;
        bool success;
    } cases[] = {
        {{"out", "to out", "err", "to err"}, "to out", "to err", "exit code: 0", true},
        {{"out", "a", "nul", "out", "b", "exit", "3"}, std::string("a\0b", 3), "", "exit code: 3", false},
    };
    for (const auto& c : cases) {
        auto child = spawn(helper(c.steps));
        ASSERT_TRUE(child) << child.error();
        auto captured = child->wait_captured();
        ASSERT_TRUE(captured) << c.described;
        EXPECT_EQ(captured->out, c.out) << c.described;
        EXPECT_EQ(captured->err, c.err) << c.described;
        EXPECT_EQ(captured->status.describe(), c.described);
        EXPECT_EQ(captured->status.success(), c.success) << c.described;
        EXPECT_EQ(child->pid(), -1) << "waited for";
    }
}

TEST_F(ProcessTest, StartFailuresCarryTheSystemText) {
    // A name that is found nowhere and an empty name must both fail in spawn itself, with the same
    // text, rather than yield a child that ends with some exit code.
    for (const char* program : {"no-such-program-kestrun", ""}) {
        Command missing;
        missing.program = program;
        auto child = spawn(missing);
        ASSERT_FALSE(child) << program;
        EXPECT_EQ(child.error(), os_error_text(ENOENT)) << program;
    }
}

TEST_F(ProcessTest, ChildrenGetOurEnvironmentWithTheirOwnOnTopTheirFolderAndNoInput) {
    set_env("KESTRUN_INHERITED", "ours");
    fs::create_directories(root / "work");
    auto report = helper({"env", "KESTRUN_INHERITED", "env", "KESTRUN_SET", "env", "HOME", "env", "KESTRUN_UNICODE",
                          "cwd", "drain"});
    // A later value replaces an earlier one of the same name, and HOME replaces a variable the
    // child may otherwise inherit.
    report.set_env("KESTRUN_SET", "first").set_env("KESTRUN_SET", "second").set_env("HOME", "/elsewhere");
    report.set_env("KESTRUN_UNICODE", "Grüße ✓");
    report.cwd = root / "work";
    // env_value answers what the child will see: the command's own setting first, then our
    // environment, and nullopt when neither has the name.
    EXPECT_EQ(report.env_value("KESTRUN_SET"), "second");
    EXPECT_EQ(report.env_value("KESTRUN_INHERITED"), "ours");
    EXPECT_EQ(report.env_value("KESTRUN_ABSENT"), std::nullopt);

    auto child = spawn(report);
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();  // "drain" would hang if the input were ours
    // Reset before the ASSERT below, because a failed ASSERT returns from the test at once and
    // would leave the value set for later tests.
    set_env("KESTRUN_INHERITED", "");
    ASSERT_TRUE(captured);
    // One line for each "env" step, in the order of the steps. What follows this prefix is the
    // line printed by "cwd".
    const std::string variables = "ours\nsecond\n/elsewhere\nGrüße ✓\n";
    ASSERT_TRUE(captured->out.starts_with(variables)) << captured->out;
    auto folder = captured->out.substr(variables.size());
    ASSERT_TRUE(folder.ends_with("\n")) << folder;
    folder.pop_back();
    // Compared as folders, not as text: the child may report the same folder spelled differently,
    // for instance with links resolved.
    EXPECT_TRUE(fs::equivalent(fs::path(folder), root / "work")) << folder;
}

TEST_F(ProcessTest, ArgumentsArriveAsTheWordsGiven) {
    // These are the words that get damaged where arguments travel as one command line, as on
    // Windows. An empty word vanishes unless quoted, and in a quoted word that ends with a
    // backslash, such as the Program Files path, that backslash would escape the closing quote
    // unless it is doubled.
    const std::vector<std::string> words{"plain", "with blank", "", "quote\"inside", R"(trailing\)",
                                         R"(back\\"slash)", R"(C:\Program Files\x\)", "tab\there", "gr\xC3\xBC\xC3\x9F"};
    auto steps = words;
    // The verb goes into a copy, so that words stays the exact list to expect back.
    steps.insert(steps.begin(), "args");
    auto child = spawn(helper(steps));
    ASSERT_TRUE(child) << child.error();
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    std::string expected;
    // The brackets make an empty word visible as [] and show blanks at either end.
    for (const auto& w : words) expected += "[" + w + "]\n";
    EXPECT_EQ(captured->out, expected);
}

TEST_F(ProcessTest, OutputGoesToALogFileOrNowhereWhenAsked) {
    const auto log = root / "child.log";
    // The second run tells appending from truncating: a log that is emptied at each start would
    // hold just one "out" and one "err". Waiting for each child before the next start keeps the
    // order fixed.
    for (int run = 0; run < 2; ++run) {
        auto logged = helper({"out", "out\n", "err", "err\n"});
        logged.log_file = log;
        auto child = spawn(logged);
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->wait().success());
    }
    EXPECT_EQ(slurp(log), "out\nerr\nout\nerr\n") << "appended, both streams";

    auto quiet = helper({"out", "out\n", "err", "err\n"});
    // Silences standard output alone; standard error keeps its default and is still captured.
    quiet.out = Stream::Null;
    auto child = spawn(quiet);
    ASSERT_TRUE(child);
    auto captured = child->wait_captured();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->out, "");
    EXPECT_EQ(captured->err, "err\n");
}

TEST_F(ProcessTest, WaitForAnswersStillRunningThenTheStatus) {
    // The child ends once the file "go" exists; nothing depends on timing.
    const auto go = root / "go";
    auto child = spawn(helper({"await", go.string(), "exit", "7"}));
    ASSERT_TRUE(child) << child.error();
    for (auto limit : {0ms, 20ms}) {
        // The result has two layers. The outer one fails when there is no child left to wait for;
        // the inner optional is empty while the child runs and holds the status once it has ended.
        auto looked = child->wait_for(limit);
        ASSERT_TRUE(looked) << looked.error();
        EXPECT_FALSE(looked->has_value()) << "still running after " << limit.count() << "ms";
        EXPECT_GT(child->pid(), 0);
    }
    testing::write_text(go, "go");
    auto ended = child->wait_for(60s);  // answers as soon as the child has ended
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->code, 7);
    EXPECT_EQ(child->pid(), -1);
    // Handing out the status used up the child. From here wait_for fails outright, while wait
    // still returns a status, but one without a code.
    EXPECT_FALSE(child->wait_for(0ms)) << "nothing left to wait for";
    EXPECT_EQ(child->wait().code, std::nullopt);
}

TEST_F(ProcessTest, WaitCapturedGivesUpAtItsDeadlineAndLeavesTheChildRunning) {
    auto child = spawn(helper({"sleep"}));
    ASSERT_TRUE(child) << child.error();
    EXPECT_FALSE(child->wait_captured(std::chrono::steady_clock::now() + 30ms));
    // Kept before the kill, since pid() no longer gives it afterwards.
    const auto pid = child->pid();
    EXPECT_TRUE(running(pid));
    child->kill_tree();
    EXPECT_EQ(child->pid(), -1);
    // Checked at once, with no grace period: kill_tree has waited for the direct child by the time
    // it returns.
    EXPECT_FALSE(running(pid)) << "ended and reaped by the kill";
}

TEST_F(ProcessTest, WaitCapturedStopsAtItsCapAndLeavesTheChildRunning) {
    auto child = spawn(helper({"err", "starting", "spew", "0123456789"}));
    ASSERT_TRUE(child) << child.error();
    // With no deadline, reaching a cap is what ends this wait. The 8 bytes of "starting" stay
    // below the 100 allowed for errors, so it is the output cap that is hit.
    auto captured = child->wait_captured(std::nullopt, {.out = 100000, .err = 100});
    ASSERT_TRUE(captured);
    EXPECT_TRUE(captured->cut);
    // Exactly the cap, however much the last read brought: 10000 repeats of the ten digits.
    EXPECT_EQ(captured->out.size(), 100000u);
    EXPECT_EQ(captured->out.substr(0, 20), "01234567890123456789");
    const auto pid = child->pid();
    EXPECT_TRUE(running(pid)) << "still printing";
    child->kill_tree();
    EXPECT_FALSE(running(pid));

    // Below the caps: everything, and the exit.
    auto small = spawn(helper({"out", "abc", "err", "e", "exit", "4"}));
    ASSERT_TRUE(small) << small.error();
    // The caps equal what the child writes, 3 bytes and 1. Filling a cap exactly is not a cut, so
    // the wait goes on to the exit and its code 4.
    auto whole = small->wait_captured(std::nullopt, {.out = 3, .err = 1});
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->cut);
    EXPECT_EQ(whole->out, "abc");
    EXPECT_EQ(whole->status.code, 4);
}

TEST_F(ProcessTest, KillTreeEndsTheChildAndItsGrandchildren) {
    const auto id_file = root / "grandchild";
    auto child = spawn(helper({"grandchild", id_file.string(), "sleep"}));
    ASSERT_TRUE(child) << child.error();
    const ProcessId grandchild = std::stoll(published(id_file));
    // Without this check, a grandchild that had already ended by itself would let the test pass.
    ASSERT_TRUE(running(grandchild));

    child->kill_tree();
    EXPECT_EQ(child->pid(), -1) << "reaped";
    // The grandchild is not ours to reap, so it is given a moment to disappear, unlike the child
    // itself.
    EXPECT_TRUE(ends_soon(grandchild)) << "grandchild " << grandchild << " survived";
}

TEST_F(ProcessTest, ADetachedStartOutlivesTheTreeThatStartedIt) {
    const auto id_file = root / "detached";
    auto parent = spawn(helper({"detach", id_file.string(), "sleep"}));
    ASSERT_TRUE(parent) << parent.error();
    const ProcessId detached = std::stoll(published(id_file));
    // Guards the kill by id below: on POSIX systems, zero and negative ids address groups of
    // processes rather than one.
    ASSERT_GT(detached, 0);
    parent->kill_tree();
    EXPECT_TRUE(running(detached)) << "the detached child went down with its parent's tree";
    // The parent's tree no longer reaches this process, so it has to be ended by its own id. This
    // also keeps it from outliving the test.
    EXPECT_TRUE(kill_process_tree(detached));
    EXPECT_TRUE(ends_soon(detached));
}

// A child already waited for has no id left to wait on: waiting again must neither block
// nor take the status of another child of ours.
TEST_F(ProcessTest, WaitingAgainLeavesOtherChildrenAlone) {
    auto first = spawn(helper({"exit", "0"}));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->wait().success());

    auto other = spawn(helper({"exit", "5"}));
    ASSERT_TRUE(other);
    // The other child has ended but is not yet waited for, so its status is there for the taking.
    // A wait on id -1, which means any child to waitpid, would return its 5 right here.
    ASSERT_TRUE(ends_soon(other->pid()));

    EXPECT_EQ(first->wait().code, std::nullopt);
    // A Child that never started anything has to behave like one already waited for.
    EXPECT_EQ(Child().wait().code, std::nullopt);
    EXPECT_EQ(other->wait().code, 5) << "the other child's status is still its own";
}

}  // namespace
}  // namespace kestrun::platform
