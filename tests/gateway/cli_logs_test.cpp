#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include "gateway/cli_logs.h"
#include "shell/secrets.h"
#include "gateway_fixture.h"
#include "install/paths.h"
#include "platform/files.h"

namespace kestrun::gateway {
namespace {

using testing::write_text;

class CliTest : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        setenv("FAKE_GW_RECORD", record().c_str(), 1);
    }
    void TearDown() override {
        for (const char* v : {"FAKE_GW_RECORD", "FAKE_GW_CLI_EXIT_ONBOARD", "FAKE_GW_CLI_STDERR_ONBOARD",
                              "FAKE_GW_CLI_HANG_CHANNELS_LOGS", "FAKE_GW_CLI_STDERR_CHANNELS_LOGS",
                              "FAKE_GW_CLI_EXIT_CHANNELS_LOGS"}) {
            unsetenv(v);
        }
        GatewayTest::TearDown();
    }
    json last_cli() {
        auto all = records("cli");
        return all.empty() ? json() : all.back();
    }
};

TEST_F(CliTest, InstalledGatewayRunsThePrivateNodeOnTheEntryScript) {
    make_install_root();
    auto command = gateway_cli_shell_command("drumvale onboard --install-daemon");
    EXPECT_EQ(command.program, install::bundled_node_exe().string());
    const auto entry = (install::bundled_drumvale_dir() / "dist/index.js").string();
    EXPECT_EQ(command.args, (std::vector<std::string>{entry, "onboard", "--install-daemon"}));
    // A line without the program name is split whole.
    auto whole = gateway_cli_shell_command("channels  status\t--json");
    EXPECT_EQ(whole.args, (std::vector<std::string>{entry, "channels", "status", "--json"}));

    auto answer = install_daemon();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Daemon installed successfully");
    auto cli = last_cli();
    EXPECT_EQ(cli["argv"], json({"onboard", "--install-daemon"}));
    EXPECT_EQ(cli["env"]["NO_COLOR"], "1");
    EXPECT_EQ(cli["env"]["NODE_NO_WARNINGS"], "1");
    const std::string path = cli["env"]["PATH"];
    EXPECT_TRUE(path.starts_with(install::bundled_node_exe().parent_path().string() + ":")) << path;
}

TEST_F(CliTest, FailedDaemonInstallAnswersItsStandardError) {
    make_install_root();
    setenv("FAKE_GW_CLI_EXIT_ONBOARD", "1", 1);
    setenv("FAKE_GW_CLI_STDERR_ONBOARD", "daemon: systemd not found\n", 1);
    auto answer = install_daemon();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Failed to install daemon: daemon: systemd not found\n");
    EXPECT_EQ(uninstall_daemon().error(), "Daemon management not supported on this platform");
}

TEST_F(CliTest, WithoutTheLauncherTheBareCommandFromThePathRuns) {
    make_install_root();
    fs::remove(install_root() / "bin/drumvale");
    const auto bin = root / "path-bin";
    fs::create_directories(bin);
    fs::create_symlink(testing::fake_gateway_dir() / "drumvale", bin / "drumvale");
    const std::string path = bin.string() + ":" + platform::env("PATH").value_or("/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);

    auto command = gateway_cli_shell_command("drumvale onboard --install-daemon");
    EXPECT_EQ(command.program, "drumvale");
    EXPECT_EQ(command.args, (std::vector<std::string>{"onboard", "--install-daemon"}));
    ASSERT_TRUE(install_daemon());
    EXPECT_EQ(last_cli()["argv"], json({"onboard", "--install-daemon"}));
    EXPECT_EQ(last_cli()["env"]["PATH"], path);

    fs::remove(bin / "drumvale");
    auto missing = install_daemon();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Failed to run command: No such file or directory (os error 2)");
}

TEST_F(CliTest, GatewayLogsAskForTheCountAndAnswerBothStreams) {
    make_install_root();
    auto logs = get_gateway_logs(std::nullopt);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(last_cli()["argv"], json({"channels", "logs", "--lines=200"}));
    EXPECT_EQ(std::count(logs->begin(), logs->end(), '\n'), 200);

    setenv("FAKE_GW_CLI_EXIT_CHANNELS_LOGS", "3", 1);
    setenv("FAKE_GW_CLI_STDERR_CHANNELS_LOGS", "warn: tail", 1);
    logs = get_gateway_logs(2);
    ASSERT_TRUE(logs) << logs.error();  // the exit code does not matter
    EXPECT_EQ(last_cli()["argv"], json({"channels", "logs", "--lines=2"}));
    EXPECT_EQ(*logs, "[fake-gateway] log line 1\n[fake-gateway] log line 2\nwarn: tail");
}

// A channel token the gateway's logs or errors repeat reaches the page masked.
TEST_F(CliTest, ChannelTokensInTheGatewaysOutputAreMasked) {
    make_install_root();
    const std::string token = "7770001:AAHq8ZkLw2XvR5tNp9yBcD4f";
    write_text(home() / ".drumvale" / "drumvale.json",
               json{{"channels", {{"telegram", {{"accounts", {{"bot", {{"botToken", token}}}}}}}}}}.dump());
    setenv("FAKE_GW_CLI_STDERR_CHANNELS_LOGS", ("polling with " + token).c_str(), 1);
    setenv("FAKE_GW_CLI_STDERR_ONBOARD", ("bad token " + token).c_str(), 1);
    setenv("FAKE_GW_CLI_EXIT_ONBOARD", "1", 1);
    auto logs = get_gateway_logs(1);
    ASSERT_TRUE(logs) << logs.error();
    EXPECT_EQ(*logs, "[fake-gateway] log line 1\npolling with ********");
    EXPECT_EQ(install_daemon().error(), "Failed to install daemon: bad token ********");
}

TEST_F(CliTest, TimeOutKillsTheWholeProcessGroup) {
    make_install_root();
    setenv("FAKE_GW_CLI_HANG_CHANNELS_LOGS", "child", 1);
    // The hanging command starts a grandchild; on a loaded machine node may need longer
    // than the first limit to get there, so the limit grows until the grandchild existed.
    for (double limit : {0.8, 1.6, 3.2}) {
        auto timings = gateway_timings();
        timings.gateway_logs_limit_seconds = limit;
        set_gateway_timings(timings);
        std::error_code ec;
        fs::remove(record(), ec);

        ::testing::internal::CaptureStderr();
        auto logs = get_gateway_logs(5);
        const auto err = ::testing::internal::GetCapturedStderr();
        const int whole = static_cast<int>(limit);
        ASSERT_FALSE(logs);
        EXPECT_EQ(logs.error(), fmt::format("Failed to get logs: Command timed out after {}s", whole));
        EXPECT_NE(err.find(fmt::format("[StatusCheck] drumvale command TIMED OUT after {}s, killing PID ", whole)),
                  std::string::npos)
            << err;

        auto children = records("child");
        if (children.empty()) continue;
        const pid_t grandchild = children[0]["childPid"];
        EXPECT_TRUE(testing::wait_dead(grandchild)) << "grandchild " << grandchild << " survived";
        return;
    }
    FAIL() << "the hanging command never started its grandchild";
}

TEST_F(CliTest, LogFileCandidatesAndLastLines) {
    EXPECT_EQ(read_drumvale_logs(std::nullopt).error(), "Log file not found");

    write_text(home() / ".config/drumvale/logs/drumvale.log", "one\r\ntwo\r\nthree\r\n");
    struct Case {
        std::optional<uint32_t> lines;
        std::string expected;
    } cases[] = {{std::nullopt, "one\ntwo\nthree"}, {2, "two\nthree"}, {0, ""}, {10, "one\ntwo\nthree"}};
    for (const auto& c : cases) {
        auto text = read_drumvale_logs(c.lines);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, c.expected);
    }

    write_text(home() / ".drumvale/drumvale.log", "second\n");
    EXPECT_EQ(*read_drumvale_logs(std::nullopt), "second");

    fs::create_directories(home() / ".drumvale/logs/drumvale.log");  // the first candidate, a folder
    auto folder = read_drumvale_logs(std::nullopt);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read log file: Is a directory");
}

// A secret the gateway wrapped over the first line answered and the line before it: the
// half in the answer is masked too.
TEST_F(CliTest, ASecretWrappedIntoTheFirstLineAnsweredIsMasked) {
    const std::string secret = "log+Wrap/Secret=4d3c";
    ASSERT_TRUE(register_secret(secret));
    write_text(home() / ".drumvale/logs/drumvale.log", "start\nrefused key log+Wrap/\nSecret=4d3c again\nend\n");
    const auto text = read_drumvale_logs(2);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "******** again\nend");
    // Split by a prefix, with a line of the other stream between its parts: the short end
    // answered is masked as well.
    write_text(home() / ".drumvale/logs/drumvale.log",
               "[gw] refused key log+Wrap/Secre\n[err] retrying\n[err] still retrying\n[gw] t=4d3c again\nend\n");
    const auto split = read_drumvale_logs(2);
    unregister_secret(secret);
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(*split, "[gw] ******** again\nend");
}

// Texts around the edges of line splitting, each answered as the whole text's last lines.
TEST_F(CliTest, LastLinesOfTheLogAreTheWholeTextsLastLines) {
    const auto log = home() / ".drumvale/logs/drumvale.log";
    const std::string block_edge = std::string(kLogReadBlock - 1, 'x');
    const std::string texts[] = {
        "", "\n", "\n\n", "a", "a\n", "a\n\n", "\n\na", "a\r\nb\r", "a\rb\r\n\r\n", "é\nü\n",
        // Line feeds just before, at and after the end of the last block read.
        "head\n" + block_edge + "\nend\n", "head\n" + block_edge + "x\nend\n", "head\n" + block_edge + "xx\nend",
        "head\n" + block_edge + "\n", block_edge + "\n" + block_edge + "\n" + block_edge,
    };
    for (const auto& text : texts) {
        write_text(log, text);
        for (std::optional<uint32_t> count : {std::optional<uint32_t>(), {0}, {1}, {2}, {3}, {UINT32_MAX}}) {
            auto answer = read_drumvale_logs(count);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(*answer, last_lines(text, count.value_or(500)))
                << ::testing::PrintToString(text.substr(0, 20)) << " size " << text.size() << ", count "
                << count.value_or(500);
        }
    }
}

TEST_F(CliTest, ALargeLogIsReadFromItsEndOnly) {
    // About 24 MB of lines of varied length, some ended by CRLF, with characters of two
    // and three bytes; lines cross the blocks' edges everywhere.
    std::string text;
    for (int i = 0; text.size() < 24'000'000; ++i) {
        text += fmt::format("2024-05-01T10:{:02}:{:02} [gateway] line {} ", i / 60 % 60, i % 60, i);
        text.append(static_cast<size_t>(i * 7919 % 400), i % 3 == 0 ? 'a' : 'z');
        text += i % 5 == 0 ? "ü€\r\n" : "\n";
    }
    const auto log = home() / ".drumvale/logs/drumvale.log";
    write_text(log, text);

    for (std::optional<uint32_t> count : {std::optional<uint32_t>(), {1}, {57}, {2000}}) {
        const uint64_t before = platform::bytes_read_on_this_thread();
        auto answer = read_drumvale_logs(count);
        const uint64_t read = platform::bytes_read_on_this_thread() - before;
        ASSERT_TRUE(answer) << answer.error();
        const auto lines = count.value_or(500);
        EXPECT_EQ(*answer, last_lines(text, lines)) << lines;
        // What is answered plus its line ends, and at most one block more.
        EXPECT_LE(read, answer->size() + 2 * lines + kLogReadBlock) << lines;
        EXPECT_LT(read, text.size() / 20) << lines;
    }

    // Only the lines answered must be valid UTF-8: the rest of the log is never read.
    text.replace(10, 1, "\xff");
    write_text(log, text);
    EXPECT_EQ(*read_drumvale_logs(3), last_lines(text, 3));
    text.replace(text.size() - 8, 1, "\xff");
    write_text(log, text);
    EXPECT_EQ(read_drumvale_logs(3).error(), "Failed to read log file: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kestrun::gateway
