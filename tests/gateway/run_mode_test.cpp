/*
 * Pins how the run mode and the desired gateway state are kept as single words in two files, and
 * how the commands answer from them. Both readers trim the text and compare it exactly, but they
 * differ on failure: an unreadable run mode is an error, while the desired state falls back to
 * "unknown". Cases go either straight to the functions or through `call`, which shows the JSON
 * text a caller of the command gets.
 */
#include <gtest/gtest.h>

#include "app/commands.h"
#include "gateway/desired_state.h"
#include "gateway/run_mode.h"
#include "gateway_fixture.h"
#include "shell/command_table.h"
#include "shell/dispatcher.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

class RunModeTest : public testing::GatewayTest {
protected:
    // The default place, used when DRUMVALE_CONFIG_DIR is unset or empty.
    fs::path mode_file() const { return home() / ".drumvale/.panel-run-mode"; }

    // Runs a command through the dispatcher's body runner and answers (ok, JSON text).
    std::pair<bool, std::string> call(const std::string& name, json args = json::object()) {
        std::pair<bool, std::string> answer{false, "<none>"};
        Call c;
        c.name = name;
        c.args = std::move(args);
        // The lambda refers to the local `answer`, so the reply has to arrive before `call`
        // returns.
        c.reply = ReplyChannel([&](bool ok, std::string text) { answer = {ok, std::move(text)}; });
        // The name must be one the table holds, since the result of `find` is dereferenced
        // directly.
        run_command(*command_table().find(name), c);
        return answer;
    }
};

TEST_F(RunModeTest, FileTextDecidesTheMode) {
    // Surrounding white space is dropped, including the non-ASCII U+3000 and U+00A0, but case
    // counts: "Sandbox" is no known word. Unknown words, an empty file and a missing one all give
    // Native without an error.
    struct Case {
        std::optional<std::string> content;
        RunMode expected;
    } cases[] = {
        {std::nullopt, RunMode::Native},
        {" sandbox\r\n", RunMode::Sandbox},
        {"\u3000container\u00A0", RunMode::Container},
        {"Sandbox", RunMode::Native},
        {"docker", RunMode::Native},
        {"", RunMode::Native},
        {"native", RunMode::Native},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // Each case starts without the file, so a case with no content tests a missing file and
        // not the text of the case before.
        fs::remove(mode_file(), ec);
        if (c.content) write_text(mode_file(), *c.content);
        auto mode = read_run_mode();
        ASSERT_TRUE(mode) << mode.error();
        EXPECT_EQ(*mode, c.expected) << c.content.value_or("<missing>");
    }
}

TEST_F(RunModeTest, UnreadableFileIsAnErrorAndNotUtf8Too) {
    fs::create_directories(mode_file());  // a folder in the file's place
    auto mode = read_run_mode();
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error(), "Failed to read run mode: Is a directory");
    // The command passes the same message on as a JSON string, hence the inner quotes.
    EXPECT_EQ(call("get_run_mode"), std::make_pair(false, std::string("\"Failed to read run mode: Is a directory\"")));

    // Removes the folder, which works because it is empty, so that a file can take its place.
    fs::remove(mode_file());
    // The S also ends the hex escape, since it is no hex digit: the file holds "sand", the byte
    // 0xff and "S".
    write_text(mode_file(), "sand\xffS");
    EXPECT_FALSE(read_run_mode());
}

TEST_F(RunModeTest, SetRunModeWritesTheBareWordAndRefusesUnknownModes) {
    // No file has been written yet, so this is the default.
    EXPECT_EQ(call("get_run_mode"), std::make_pair(true, std::string("\"native\"")));
    EXPECT_EQ(call("set_run_mode", {{"mode", "container"}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(mode_file()), "container");
    EXPECT_EQ(call("get_run_mode"), std::make_pair(true, std::string("\"container\"")));

    auto refused = call("set_run_mode", {{"mode", "Sandbox"}});
    EXPECT_FALSE(refused.first);
    // Searches for a part only, because the message goes on with the list of accepted modes.
    EXPECT_NE(refused.second.find("invalid args `mode` for command `set_run_mode`: unknown variant `Sandbox`"),
              std::string::npos)
        << refused.second;
    // A refused mode leaves the earlier choice in the file.
    EXPECT_EQ(slurp(mode_file()), "container");
}

TEST_F(RunModeTest, ConfigDirVariableMovesTheRunModeButNotTheDesiredState) {
    // Neither folder level is created here, so the write has to make both.
    const auto elsewhere = root / "not-yet/config";
    setenv("DRUMVALE_CONFIG_DIR", elsewhere.c_str(), 1);
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    EXPECT_EQ(slurp(elsewhere / ".panel-run-mode"), "sandbox");
    EXPECT_FALSE(fs::exists(mode_file()));

    // The variable is still set at this point, yet the state lands under the home folder.
    write_desired_state("running");
    EXPECT_EQ(slurp(home() / ".drumvale/.panel-gateway-desired-state"), "running");
    EXPECT_FALSE(fs::exists(elsewhere / ".panel-gateway-desired-state"));

    setenv("DRUMVALE_CONFIG_DIR", "", 1);  // empty counts as unset
    ASSERT_TRUE(write_run_mode(RunMode::Container));
    EXPECT_EQ(slurp(mode_file()), "container");
}

TEST_F(RunModeTest, DesiredStateReadsThreeWords) {
    const auto path = home() / ".drumvale/.panel-gateway-desired-state";
    // The same trimming and exact case as for the run mode, but whatever is neither "running" nor
    // "stopped" reads as "unknown".
    struct Case {
        std::optional<std::string> content;
        std::string expected;
    } cases[] = {
        {std::nullopt, "unknown"}, {"running\n", "running"}, {" stopped ", "stopped"},
        {"RUNNING", "unknown"},    {"", "unknown"},          {"paused", "unknown"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(path, ec);
        if (c.content) write_text(path, *c.content);
        EXPECT_EQ(read_desired_state(), c.expected) << c.content.value_or("<missing>");
    }
    // The last case left "paused" in the file, so a known word is needed before asking the
    // command.
    write_text(path, "running");
    EXPECT_EQ(call("get_desired_gateway_state"), std::make_pair(true, std::string("\"running\"")));
    EXPECT_EQ(command_table().find("get_desired_gateway_state")->mode, Mode::Sync);
}

TEST_F(RunModeTest, WritingTheDesiredStateCreatesTheFolderAndAlwaysLogs) {
    // The `.drumvale` folder is not prepared here; the write makes it.
    write_desired_state("stopped");
    EXPECT_EQ(slurp(home() / ".drumvale/.panel-gateway-desired-state"), "stopped");
    EXPECT_NE(debug_log_text().find("] [DesiredState] Written: stopped\n"), std::string::npos);

    // A folder in the file's place: the write fails silently, the line is still logged.
    fs::remove(home() / ".drumvale/.panel-gateway-desired-state");
    // The file had to go first, as a folder cannot be created where a regular file stands.
    fs::create_directories(home() / ".drumvale/.panel-gateway-desired-state");
    write_desired_state("running");
    // Only the second write can have logged this line, since the first one logged "stopped".
    EXPECT_NE(debug_log_text().find("[DesiredState] Written: running"), std::string::npos);
    // A folder in the file's place makes `read_run_mode` fail, but here it is just "unknown".
    EXPECT_EQ(read_desired_state(), "unknown");
}

TEST_F(RunModeTest, ModeArgumentNamesWhatItFound) {
    // A string that is no mode is an unknown variant, quoted as given; a value of another type is
    // an invalid type, shown as its JSON text, so an array appears with its brackets and quotes.
    struct Case {
        json value;
        std::string expected;  // the mode's text, or the error
    } cases[] = {
        {"native", "native"},
        {"container", "container"},
        {"sandbox", "sandbox"},
        {"Sandbox", "unknown variant `Sandbox`, expected one of `native`, `container`, `sandbox`"},
        {5, "invalid type: 5, expected value of enum RunMode"},
        {true, "invalid type: true, expected value of enum RunMode"},
        {nullptr, "invalid type: null, expected value of enum RunMode"},
        {json::array({"sandbox"}), R"(invalid type: ["sandbox"], expected value of enum RunMode)"},
    };
    for (const auto& c : cases) {
        auto mode = parse_run_mode(c.value);
        // Folds both outcomes into one string, so a single column of the table covers accepted and
        // refused values.
        EXPECT_EQ(mode ? std::string(run_mode_text(*mode)) : mode.error(), c.expected) << c.value.dump();
    }
    EXPECT_EQ(call("set_run_mode", {{"mode", 5}}),
              std::make_pair(false, json("invalid args `mode` for command `set_run_mode`: invalid type: 5, expected value "
                                         "of enum RunMode")
                                        .dump()));
    // An explicit null is reported as a value of the wrong type, not as a missing argument.
    EXPECT_EQ(call("set_run_mode", {{"mode", nullptr}}).second,
              json("invalid args `mode` for command `set_run_mode`: invalid type: null, expected value of enum RunMode").dump());
}

}  // namespace
}  // namespace kestrun::gateway
