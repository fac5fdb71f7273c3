/*
 * Tests the two ways of starting a channel login, in a terminal window or as a hidden gateway run,
 * and the progress events of channel configuration. A fake terminal and the fake gateway write
 * their arguments to record files, and the tests read these to see what was really started.
 * Because the started programs run on their own, a test waits for the record before it checks it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "channels_fixture.h"
#include "config/channels/login.h"
#include "support/recording_emitter.h"

namespace kestrun::config {
namespace {

using namespace std::chrono_literals;
using testing::slurp;

// Adds a fake terminal to the scratch home. Tests call install_terminal before starting a login,
// since the terminal program is looked up on PATH.
class ChannelLoginTest : public ChannelsTest {
protected:
    fs::path bin() const { return root / "bin"; }
    fs::path terminal_record() const { return root / "terminal.jsonl"; }

    // The fake terminal as x-terminal-emulator, first on PATH.
    void install_terminal(bool run_program) {
        // The folder must exist before the link can be made in it. The link carries the name the
        // login code searches for, and the folder goes ahead of the old PATH, so sh and other
        // tools are still found.
        fs::create_directories(bin());
        fs::create_symlink(testing::fake_program("fake_terminal"), bin() / kTerminalProgram);
        prepend_path(bin());
        setenv("FAKE_TERMINAL_RECORD", terminal_record().c_str(), 1);
        // With "0" the terminal only records its arguments; with "1" it also runs the program it
        // was given.
        setenv("FAKE_TERMINAL_RUN", run_program ? "1" : "0", 1);
    }
    void TearDown() override {
        unsetenv("FAKE_TERMINAL_RECORD");
        unsetenv("FAKE_TERMINAL_RUN");
        // The base restores PATH, which install_terminal changed.
        ChannelsTest::TearDown();
    }

    // Waits up to twenty seconds for `n` lines in a record file.
    static std::vector<json> wait_lines(const fs::path& file, size_t n) {
        std::vector<json> lines;
        for (int i = 0; i < 2000; ++i) {
            // The whole file is read again on each pass, so lines kept from the last pass would be
            // counted twice.
            lines.clear();
            std::istringstream in(slurp(file));
            for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
            if (lines.size() >= n) break;
            std::this_thread::sleep_for(10ms);
        }
        // After the timeout this may hold fewer than n lines, so callers check the size
        // themselves.
        return lines;
    }
};

TEST_F(ChannelLoginTest, TerminalGetsTheLoginAsSeparateArguments) {
    install_gateway();
    install_terminal(false);
    auto answer = start_channel_login("whatsapp", "客服_1");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "TERMINAL:已打开终端窗口，请在终端中扫描二维码连接 whatsapp");
    const auto runs = wait_lines(terminal_record(), 1);
    ASSERT_EQ(runs.size(), 1u);
    const auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    // Three words start the shell, the script is the fourth, the fifth is what sh -c takes as $0,
    // and seven arguments follow: 3 + 1 + 1 + 7 = 12.
    ASSERT_EQ(argv.size(), 12u);
    EXPECT_EQ((std::vector<std::string>(argv.begin(), argv.begin() + 3)), (std::vector<std::string>{"-e", "sh", "-c"}));
    // The ids travel as arguments and not inside the script text, so the shell never parses them
    // as code.
    EXPECT_EQ(argv[3].find("whatsapp"), std::string::npos) << "an id in the script's text: " << argv[3];
    // Starts at index 5, past $0. The channel comes first by itself, then the complete gateway
    // command line.
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 5, argv.end())),
              (std::vector<std::string>{"whatsapp", (install_root() / "node/bin/node").string(), entry_script().string(),
                                        "channels", "login", "--channel=whatsapp", "--account=客服_1"}));
}

// The terminal is read by the user: it keeps the user's locale, where the panel's other
// children run under the fixed one.
TEST_F(ChannelLoginTest, TerminalKeepsTheUsersLocale) {
    install_gateway();
    install_terminal(false);
    // Cleared so that a value in the record could only come from the login code; the fake records
    // an unset variable as null.
    unsetenv("LC_ALL");
    setenv("LANGUAGE", "de:en", 1);
    ASSERT_TRUE(start_channel_login("whatsapp", std::nullopt));
    const auto runs = wait_lines(terminal_record(), 1);
    // Removed before the next assertion, which may end the test early and would leave the variable
    // set for later tests.
    unsetenv("LANGUAGE");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["lc_all"], nullptr);
    EXPECT_EQ(runs[0]["language"], "de:en");
}

TEST_F(ChannelLoginTest, TheScriptRunsTheGatewayLogin) {
    install_gateway();
    install_terminal(true);
    ASSERT_TRUE(start_channel_login("telegram", std::nullopt));
    const auto runs = wait_lines(record(), 1);
    ASSERT_FALSE(runs.empty());
    // Without an account id the --account argument is left out altogether, not passed empty.
    EXPECT_EQ(cli_runs().back(), json({"channels", "login", "--channel=telegram"}));
}

TEST_F(ChannelLoginTest, RefusalsAndAMissingTerminal) {
    install_gateway();
    // Replaces PATH with a folder that is never created. The gateway stays installed, so the
    // terminal is the one thing missing.
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    EXPECT_EQ(start_channel_login("telegram", std::nullopt).error(),
              "无法启动登录流程: no terminal program (x-terminal-emulator) found");
    // The id errors win although no terminal exists, which shows that ids are checked before the
    // terminal is looked for.
    EXPECT_EQ(start_channel_login("telegram", "a&b").error(), "account_id contains invalid characters");
    EXPECT_EQ(start_channel_login("irc", std::nullopt).error(), "Unsupported channel: irc");
    EXPECT_EQ(open_channel_login("telegram --help").error(), "Unsupported channel: telegram --help");
}

TEST_F(ChannelLoginTest, OpenLoginStartsTheHiddenGatewayLogin) {
    install_gateway();
    ASSERT_TRUE(open_channel_login("signal"));
    ASSERT_FALSE(wait_lines(record(), 1).empty());
    // This login passes the channel as a bare word, where the terminal login uses --channel=.
    EXPECT_EQ(cli_runs().back(), json({"channels", "login", "signal"}));

    // With the install root gone and nothing on PATH, no gateway can be started, and the system's
    // own error text comes through.
    fs::remove_all(install_root());
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    EXPECT_EQ(open_channel_login("signal").error(),
              "Failed to open channel login: No such file or directory (os error 2)");
}

TEST(ConfigureChannels, SendsOneEventAndThenOnePerName) {
    auto events = std::make_shared<RecordingEmitter>();
    // The names are not checked against the catalogue. In the summary the quote in the second name
    // is escaped twice, once by the quoted list and once by the JSON around it; in its own event
    // only once.
    configure_channels(App{events}, {"telegram", "we\"ird"});
    const auto texts = events->texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0].first, "install-progress");
    EXPECT_EQ(texts[0].second,
              R"({"step":"channels","progress":85,"message":"Configuring channels: [\"telegram\", \"we\\\"ird\"]","error":null})");
    EXPECT_EQ(texts[1].second, R"({"step":"channels","progress":90,"message":"Ready to configure: telegram","error":null})");
    EXPECT_EQ(texts[2].second, R"({"step":"channels","progress":90,"message":"Ready to configure: we\"ird","error":null})");

    auto none = std::make_shared<RecordingEmitter>();
    configure_channels(App{none}, {});
    // An empty list still sends the summary event at 85, with no event at 90 after it.
    ASSERT_EQ(none->texts().size(), 1u);
    EXPECT_EQ(none->texts()[0].second, R"({"step":"channels","progress":85,"message":"Configuring channels: []","error":null})");
    configure_channels(App{}, {"x"});  // no emitter: nothing to send, no failure
}

}  // namespace
}  // namespace kestrun::config
