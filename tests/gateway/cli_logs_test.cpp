#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gateway/cli_logs.h"
#include "shell/secrets.h"
#include "gateway_fixture.h"
#include "install/paths.h"
#include "platform/files.h"

namespace kestrun::gateway {
namespace {

using testing::write_text;

std::string repeated(std::string_view text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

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

// The whole text's last lines as a read answers them: each line longer than kept keeps its
// end after the cut's mark.
std::string shown_lines(std::string_view text, size_t count) {
    std::string shown;
    const auto last = last_lines(text, count);
    for (size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
        end = last.find('\n', start);
        if (start > 0) shown += '\n';
        shown += kept_line_end(std::string_view(last).substr(start, end == std::string::npos ? end : end - start));
    }
    return shown;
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
            EXPECT_EQ(*answer, shown_lines(text, count.value_or(500)))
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

// The lines a read answers for showing (the gateway's end, the look after its start): each
// sequence that is not UTF-8 becomes U+FFFD and costs nothing else, neither the valid
// characters beside it nor the lines around it; the masker reads the bytes first, so a secret
// a bad byte splits is masked on both sides, and one the replacement forms (a secret holding
// U+FFFD) is masked too; a line's cut still bounds it in bytes. A read that keeps the bytes
// answers them as they are.
TEST_F(CliTest, ALineWithBadBytesIsShownWithEachReplacedAndNothingElseLost) {
    const std::string secret = "Hx4Tq9Wb2Mz7Kc5Rv8Pd";
    ASSERT_TRUE(register_secret(secret));
    const std::string formed = "Tq4Vn8\uFFFDXk3Lw7";  // pieces of 6 bytes around it: none masked alone
    ASSERT_TRUE(register_secret(formed));
    const std::string bad = "\uFFFD";
    const size_t kept = kLogLineKeptBytes;
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> shown;
    } cases[] = {
        {"bad bytes after a good line", "[gateway] good\n\xff\xfe\xc3", {"[gateway] good", bad + bad + bad}},
        {"binary bytes inside a line", "a\xff\x80" "b\xc3\xa9" "c\x01" "d\n", {"a" + bad + bad + "b\u00e9c\x01" "d"}},
        {"a lone lead byte before a character", "x\xc3\xc3\xa9y\n", {"x" + bad + "\u00e9y"}},
        {"a good line after a bad one", "bad \xfe\nok\n", {"bad " + bad, "ok"}},
        {"a character cut off at the end", "ok\nprice 5\xe2\x82", {"ok", "price 5" + bad}},
        {"a cut character before CRLF", "x\xe2\x82\r\ny\r\n", {"x" + bad, "y"}},
        {"a secret a bad byte splits", "key " + secret.substr(0, 10) + "\xff" + secret.substr(10) + "\n",
         {"key " + std::string(kSecretMask) + bad + std::string(kSecretMask)}},
        {"a secret the replacement forms", "id Tq4Vn8\xff" "Xk3Lw7\nok\n", {"id " + std::string(kSecretMask), "ok"}},
        {"a long line of bad bytes keeps its end", repeated("\xff", kept + 100) + "end\n",
         {std::string(kCutLineMark) + repeated(bad, (kept - 3) / 3) + "end"}},
    };
    const auto log = root / "gateway.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(log, c.text);
        auto file = platform::File::open_for_reading(log, platform::Links::Follow);
        ASSERT_TRUE(file);
        const auto shown = read_masked_log_lines(*file, 20, InvalidBytes::Replaced);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, c.shown);
    }
    unregister_secret(secret);
    unregister_secret(formed);

    write_text(log, "[gateway] good\n\xff\xfe\xc3");
    auto file = platform::File::open_for_reading(log, platform::Links::Follow);
    ASSERT_TRUE(file);
    EXPECT_EQ(*read_masked_log_lines(*file, 20, InvalidBytes::Kept),
              (std::vector<std::string>{"[gateway] good", "\xff\xfe\xc3"}));
}

// What a read answers of long lines: each keeps its end (the latest output) after the cut's
// mark, whole characters only; a read stops at its bound of bytes, so the lines above it are
// not answered and the first line it began inside is marked as cut. A log of one line of
// 500 MB without a line feed (a hole in the file, so the test costs no disk) is answered
// from the bytes of that bound alone.
TEST_F(CliTest, LongLinesKeepTheirEndAndAReadStopsAtItsBound) {
    const auto log = home() / ".drumvale/logs/drumvale.log";
    const std::string mark(kCutLineMark);
    const size_t kept = kLogLineKeptBytes;
    const size_t past_a_read = kLogTailReadBytes + 1024 * 1024;
    // Whole lines of 8 KiB: the read's first byte, and the first it may answer, begin lines.
    std::string whole_lines;
    for (int i = 0; i < 500; ++i) {
        auto line = fmt::format("line {} ", i);
        line.resize(8191, '.');
        whole_lines += line + "\n";
    }
    struct Case {
        const char* name;
        std::string text;
        std::optional<uint32_t> count;
        std::string expected;
    } cases[] = {
        {"a line longer than kept", "head\n" + std::string(kept + 100, 'a') + "Z\n", 2,
         "head\n" + mark + std::string(kept - 1, 'a') + "Z"},
        {"a character the cut falls in is left out", repeated("\u20ac", kept) + "\n", 1, mark + repeated("\u20ac", kept / 3)},
        {"a progress line without a line feed", std::string(past_a_read, 'x') + "\rprogress 100%", std::nullopt,
         mark + std::string(kept - 14, 'x') + "\rprogress 100%"},
        {"lines above the read's bound", "old\n" + std::string(past_a_read, 'o') + "\nnew\n", std::nullopt,
         mark + std::string(kept, 'o') + "\nnew"},
        {"only the last line asked", "old\n" + std::string(past_a_read, 'o') + "\nnew\n", 1, "new"},
        {"whole lines past the masker's share of the read", whole_lines, std::nullopt,
         last_lines(whole_lines, (kLogTailReadBytes - kMaskContextBytes) / 8192)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(log, c.text);
        const uint64_t before = platform::bytes_read_on_this_thread();
        const auto answer = read_drumvale_logs(c.count);
        EXPECT_LE(platform::bytes_read_on_this_thread() - before, kLogTailReadBytes);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->size(), c.expected.size());
        EXPECT_TRUE(*answer == c.expected) << answer->substr(0, 80);
    }

    const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 500'000'000), 0);
    ASSERT_EQ(::pwrite(fd, "[gateway] 99%", 13, 500'000'000), 13);
    ::close(fd);
    const uint64_t before = platform::bytes_read_on_this_thread();
    const auto answer = read_drumvale_logs(std::nullopt);
    EXPECT_LE(platform::bytes_read_on_this_thread() - before, kLogTailReadBytes);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer == mark + std::string(kept - 13, '\0') + "[gateway] 99%") << answer->size();
}

// A secret a cut goes through is masked on both sides of it: a line's own cut (the masker
// reads the whole line first) and the cut where a read begins inside a line, with five bytes
// of the secret after it, too few to be a piece of it on their own.
TEST_F(CliTest, ASecretACutGoesThroughIsMaskedOnBothSides) {
    const std::string secret = "Zq7Wm2Lp9Rt4Ks8Vb3Nx";
    ASSERT_TRUE(register_secret(secret));
    const auto log = home() / ".drumvale/logs/drumvale.log";
    const std::string mark(kCutLineMark);
    const size_t kept = kLogLineKeptBytes;
    // After the read's start cut: the secret's end, the line, then lines up to the read's
    // bound (the cut comes kMaskContextBytes after the read's first byte).
    std::string after_the_cut = secret.substr(15) + std::string(90, 'z') + "\n";
    const size_t answered = kLogTailReadBytes - kMaskContextBytes;
    while (after_the_cut.size() + 8192 <= answered) after_the_cut += std::string(8191, 'f') + "\n";
    after_the_cut += std::string(answered - after_the_cut.size() - 1, 'g') + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::string first_line;
    } cases[] = {
        {"a line's own cut", std::string(100, 'a') + secret + std::string(kept - 10, 'b') + "\n",
         mark + "aa" + std::string(kSecretMask) + std::string(kept - 10, 'b')},
        {"the cut where the read begins", std::string(kMaskContextBytes + 1000, 'x') + secret.substr(0, 15) + after_the_cut,
         mark + std::string(kSecretMask) + std::string(90, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(log, c.text);
        const auto answer = read_drumvale_logs(std::nullopt);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->substr(0, answer->find('\n')), c.first_line);
        for (size_t at = 0; at + 5 <= secret.size(); ++at) EXPECT_EQ(answer->find(secret.substr(at, 5)), std::string::npos) << at;
    }
    unregister_secret(secret);
}

}  // namespace
}  // namespace kestrun::gateway
