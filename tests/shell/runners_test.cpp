/*
 * Runs real child processes and checks what comes back: output, exit status, error kind and
 * message. Most cases go through answer_within, which turns a bounded run into a trimmed answer or
 * a failure text; the others call the runners directly to see the raw status, the untrimmed output
 * or the timeout. Scripts and marker files are written under the scratch root first, then a
 * command is built and run. The text splitting and repair helpers, and the choice of program for
 * the gateway command line, are checked without starting a child.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "install/cli_command.h"
#include "install/paths.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"
#include "support/waits.h"

namespace kestrun {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

// Quotes are ordinary characters here, so a quoted phrase is cut at its blank: "two words" gives
// two words, each keeping one quote mark. Runs of blanks, and blanks at either end, produce no
// empty words.
TEST(SplitCommandLine, CutsAtUnicodeWhiteSpaceOnlyAndKeepsQuotes) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"docker ps", {"docker", "ps"}},
        {"  docker \t ps  ", {"docker", "ps"}},
        {"a\nb\rc\vd\fe", {"a", "b", "c", "d", "e"}},
        {"a\u00A0b\u3000c\u2003d\u0085e", {"a", "b", "c", "d", "e"}},
        {"docker ps --format '{{.Names}}'", {"docker", "ps", "--format", "'{{.Names}}'"}},
        {"echo \"two words\"", {"echo", "\"two", "words\""}},
        {"x\u200By", {"x\u200By"}},  // zero-width space is not white space
        {" \t ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::split_at_white_space(c.line), c.words) << c.line;
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
    EXPECT_EQ(platform::utf8_lossy("ok\xff!"), "ok\uFFFD!");
    EXPECT_EQ(platform::utf8_lossy("\xe4\xb8\xad"), "中");
    // A sequence cut short becomes one replacement character as a whole, not one for each of its
    // two bytes.
    EXPECT_EQ(platform::utf8_lossy("\xe4\xb8"), "\uFFFD");
}

class RunnersTest : public testing::ScratchEnv {};

// A bounded run and its answer as the Docker calls take it (run_within, then
// command_output): the trimmed output, or the failure with standard error first.
Result<std::string> answer_within(const Command& command) {
    auto ran = run_within(command, 30s);
    if (!ran) return fail(ran.error().text);
    return command_output(*ran);
}

TEST_F(RunnersTest, AnswerOfAFinishedChild) {
    // The doubled backslashes leave the escapes for the shell's printf to expand, so the child
    // really ends its output with a carriage return and a line feed.
    write_text(root / "word.sh", "printf '  word\\r\\n'\n");
    write_text(root / "both.sh", "printf ' out '\nprintf ' err ' >&2\nexit 3\n");
    struct Case {
        Command command;
        bool ok;
        std::string text;
    } cases[] = {
        {hidden_command("printf").arg("%s\\n").arg("ok"), true, "ok"},
        {hidden_command("sh").arg((root / "word.sh").string()), true, "word"},  // blanks and line ends trimmed
        {hidden_command("false"), false, "Command failed: \n"},
        {hidden_command("sh").arg("-c").arg("exit"), true, ""},
        // Standard error, then standard output, both untrimmed.
        {hidden_command("sh").arg((root / "both.sh").string()), false, "Command failed:  err \n out "},
        {hidden_command("no-such-program-kestrun"), false, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = answer_within(c.command);
        EXPECT_EQ(r.has_value(), c.ok) << c.command.program;
        EXPECT_EQ(r ? *r : r.error(), c.text) << c.command.program;
    }
}

TEST_F(RunnersTest, RunsInTheGivenFolderWithStdinOnDevNull) {
    fs::create_directories(root / "work");
    auto pwd_command = hidden_command("pwd");
    pwd_command.cwd = root / "work";
    auto pwd = answer_within(pwd_command);
    ASSERT_TRUE(pwd) << pwd.error();
    // Both sides are made canonical because the child may print the folder with symbolic links
    // resolved, while root may still contain them.
    EXPECT_EQ(fs::canonical(*pwd), fs::canonical(root / "work"));
    auto in = answer_within(hidden_command("cat"));  // would hang if stdin were inherited from a terminal
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, "");
}

TEST_F(RunnersTest, ChildrenReadNoLocaleOfTheUser) {
    // Set in the parent so that a child which merely inherited its environment would print the
    // German values and fail the comparison.
    testing::ScopedEnv locale("LC_ALL", "de_DE.UTF-8"), language("LANGUAGE", "de");
    auto env = answer_within(hidden_command("sh").arg("-c").arg("printf '%s %s' \"$LC_ALL\" \"$LANGUAGE\""));
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(*env, std::string(kChildLocale) + " C");
}

TEST_F(RunnersTest, SignalledChildIsAFailure) {
    // $$ is the shell's own pid, so the direct child dies by the signal. Had the shell killed one
    // of its children instead, it could still have ended with an ordinary exit code.
    write_text(root / "die.sh", "kill -9 $$\n");
    auto r = answer_within(hidden_command("sh").arg((root / "die.sh").string()));
    EXPECT_FALSE(r);
    auto captured = run_captured(hidden_command("sh").arg((root / "die.sh").string()));
    ASSERT_TRUE(captured);
    EXPECT_FALSE(captured->status.success());
    EXPECT_EQ(captured->status.describe(), "signal: 9");
}

TEST_F(RunnersTest, BoundedRunPastItsLimitIsKilledAndSaysTheLimit) {
    const auto started = std::chrono::steady_clock::now();
    auto r = run_within(hidden_command("sleep").arg("300"), 100ms);
    // Far above the 100 ms limit and far below the 300 s sleep: a loaded machine still passes, but
    // waiting for the child to finish does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunErrorKind::TimedOut);
    EXPECT_EQ(r.error().text, "Command timed out after 100ms");
    // A limit of whole seconds is written in seconds. 1500 ms is not whole, so it stays in
    // milliseconds rather than being rounded.
    EXPECT_EQ(describe_run_limit(15s), "15s");
    EXPECT_EQ(describe_run_limit(1500ms), "1500ms");
}

TEST_F(RunnersTest, TimeoutKillsTheWholeTreeAndNamesWholeSeconds) {
    // The child starts a grandchild that holds the pipes open and reports its pid; the
    // limit counts once it has.
    auto pid_file = root / "grandchild.pid";
    // A FIFO makes the two sides meet: opening it to read blocks until the script opens it to
    // write, and reading ends once echo closes it. The callback therefore returns with the whole
    // pid.
    ASSERT_TRUE(testing::make_fifo(pid_file));
    // The background sleep inherits the shell's output pipes, and wait keeps the shell alive, so
    // both processes exist when the limit strikes. Killing the shell alone would leave the pipes
    // open.
    write_text(root / "tree.sh", "sleep 300 &\necho $! > " + pid_file.string() + "\nwait\n");
    auto events = std::make_shared<RecordingEmitter>();
    App app{events};
    std::string reported;
    std::chrono::steady_clock::time_point limit_started;
    auto r = run_with_timeout(hidden_command("sh").arg((root / "tree.sh").string()), 0.5, app, "[Test]", [&] {
        reported = slurp(pid_file);
        // Taken after the pid has arrived, so the time the shell needed to start is not counted in
        // the measured span.
        limit_started = std::chrono::steady_clock::now();
    });
    const auto took = std::chrono::steady_clock::now() - limit_started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunErrorKind::TimedOut);
    // This runner names its limit in whole seconds with the fraction dropped, so 0.5 reads as 0s,
    // where run_within would write milliseconds.
    EXPECT_EQ(r.error().text, "Command timed out after 0s");
    // The grandchild holds the output for 300 s: well under that, however loaded the machine.
    EXPECT_LT(took, 60s) << "the output the grandchild holds open is not waited for";

    const auto grandchild = std::stoi(reported);
    EXPECT_TRUE(testing::wait_until_ended(grandchild)) << "grandchild " << grandchild << " survived";

    auto log = slurp(panel_temp() / kDebugLogName);
    // The text searched for stops before the pid, which differs on every run.
    EXPECT_NE(log.find("] [Test] Command TIMED OUT after 0s, killing PID "), std::string::npos) << log;
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].second["level"], "error");
}

TEST_F(RunnersTest, TimeoutReturnsOutputOfAFastChildWhateverItsCode) {
    App app{};
    // A nonzero exit is still a result here: the caller gets code 4 and the output with its line
    // end. Only a child that cannot start, or one that outlives the limit, comes back as an error.
    auto r = run_with_timeout(hidden_command("sh").arg("-c").arg("echo hi; exit 4"), 90.5, app, "[Test]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "hi\n");
    EXPECT_EQ(r->status.code, 4);
    auto missing = run_with_timeout(hidden_command("no-such-program-kestrun"), 1, app, "[Test]");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RunErrorKind::Start);
}

TEST_F(RunnersTest, GatewayCliUsesThePrivateRuntimeOnlyWhenBothFilesExist) {
    const auto node = install::bundled_node_exe();
    const auto entry = install::bundled_drumvale_dir() / "dist" / "index.js";
    EXPECT_EQ(node, data_home() / "Kestrun/node/bin/node");

    // Node alone is not enough: with the entry script still absent, the command must fall back to
    // the program name and leave PATH unset in its own environment. Empty files will do, since
    // nothing is run.
    write_text(node, "");
    auto fallback = install::gateway_cli_command({"channels", "status"});
    EXPECT_EQ(fallback.program, "drumvale");
    EXPECT_EQ(fallback.args, (std::vector<std::string>{"channels", "status"}));
    for (const auto& [k, v] : fallback.env) EXPECT_NE(k, "PATH");

    write_text(entry, "");
    // A fixed search path makes the joined value below predictable. The private node's folder must
    // come first, so that a lookup of node by name finds it before one installed elsewhere.
    setenv("PATH", "/usr/bin:/bin", 1);
    auto cli = install::gateway_cli_command({"skills", "list"});
    EXPECT_EQ(cli.program, node.string());
    EXPECT_EQ(cli.args, (std::vector<std::string>{entry.string(), "skills", "list"}));
    EXPECT_EQ(cli.env_value("NO_COLOR"), "1");
    EXPECT_EQ(cli.env_value("NODE_NO_WARNINGS"), "1");
    EXPECT_EQ(cli.env_value("PATH"), node.parent_path().string() + ":/usr/bin:/bin");

    unsetenv("PATH");
    EXPECT_EQ(install::gateway_cli_command({}).env_value("PATH"), node.parent_path().string())
        << "no leading separator: the current folder must never join the search path";
}

}  // namespace
}  // namespace kestrun
