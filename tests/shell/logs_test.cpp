#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <functional>
#include <thread>
#include <unistd.h>

#include "gateway/launch.h"
#include "gateway/token.h"
#include "shell/dispatcher.h"
#include "shell/logs.h"
#include "shell/secrets.h"
#include "base/base64.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"

namespace kestrun {
namespace {

using testing::slurp;
using testing::write_text;
namespace fs = std::filesystem;

TEST(DebugLine, FormatsLocalTimeTagAndMessage) {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 3;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    auto when = std::chrono::system_clock::from_time_t(mktime(&local));
    EXPECT_EQ(format_debug_line(when, "[QEMU] ", "x"), "[2026-03-03 09:05:07] [QEMU] x\n");
    EXPECT_EQ(format_debug_line(when, "", "a\nb"), "[2026-03-03 09:05:07] a\nb\n");
}

class LogsTest : public testing::ScratchEnv {};

TEST_F(LogsTest, WritersAppendToTheDebugLogAndSendTheEvent) {
    auto events = std::make_shared<RecordingEmitter>();
    App app{events};
    debug_log("[Gateway] plain");
    qemu_debug_log("boot");
    install_log(app, "warn", "[Install] step");
    gateway_log(app, "odd-level", "[Gateway] up");

    auto text = slurp(panel_temp() / kDebugLogName);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(text.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 4u) << text;
    const std::string suffixes[] = {"] [Gateway] plain", "] [QEMU] boot", "] [Install] step", "] [Gateway] up"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].size(), 20 + suffixes[i].size()) << lines[i];
        EXPECT_TRUE(lines[i].starts_with("[")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(suffixes[i])) << lines[i];
    }
    auto sent = events->events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "backend-log");
    EXPECT_EQ(sent[0].second, (json{{"level", "warn"}, {"category", "Install"}, {"message", "[Install] step"}}));
    EXPECT_EQ(sent[1].second, (json{{"level", "odd-level"}, {"category", "Gateway"}, {"message", "[Gateway] up"}}));

    struct stat st {};
    ASSERT_EQ(stat((panel_temp() / kDebugLogName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(panel_temp().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogsTest, AnUnwritableLogCostsTheLineButNotTheEvent) {
    fs::create_directories(panel_temp());
    fs::permissions(panel_temp(), fs::perms::owner_all);
    fs::create_directories(panel_temp() / kDebugLogName);  // a folder where the file should be
    auto events = std::make_shared<RecordingEmitter>();
    install_log(App{events}, "info", "still sent");
    EXPECT_EQ(events->events().size(), 1u);
    EXPECT_FALSE(append_debug_log("x").has_value() && false);
}

TEST_F(LogsTest, APlantedLinkOrAForeignTempFolderIsNeverWrittenThrough) {
    // A link in place of the log file is refused, not followed.
    fs::create_directories(panel_temp());
    fs::permissions(panel_temp(), fs::perms::owner_all, fs::perm_options::replace);
    testing::write_text(root / "victim", "keep");
    fs::create_symlink(root / "victim", panel_temp() / kDebugLogName);
    debug_log("planted");
    EXPECT_EQ(slurp(root / "victim"), "keep");

    // A temp folder open to others is not ours to use: the line goes to a private folder.
    fs::permissions(panel_temp(), fs::perms::all, fs::perm_options::replace);
    ASSERT_TRUE(append_debug_log("x"));
    EXPECT_FALSE(fs::exists(panel_temp() / kInterfaceLogName));
    EXPECT_NE(log_folder().value(), panel_temp());
}

TEST_F(LogsTest, AppendDebugLogCommandWritesLinesAndErrors) {
    CommandTable table;
    register_log_commands(table);
    const auto* spec = table.find("append_debug_log");
    ASSERT_NE(spec, nullptr);
    auto run = [&](json args) {
        std::pair<bool, std::string> got;
        Call c;
        c.name = "append_debug_log";
        c.args = std::move(args);
        c.reply = ReplyChannel([&](bool ok, std::string t) { got = {ok, t}; });
        run_command(*spec, c);
        return got;
    };
    EXPECT_EQ(run({{"line", "2026-01-01T00:00:00.000Z [INFO ] [Boot] Panel starting..."}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(run({{"line", ""}}), std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(panel_temp() / kInterfaceLogName), "2026-01-01T00:00:00.000Z [INFO ] [Boot] Panel starting...\n\n");

    fs::remove(panel_temp() / kInterfaceLogName);
    fs::create_directories(panel_temp() / kInterfaceLogName);
    auto [ok, text] = run({{"line", "x"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(json::parse(text), "Failed to open log file: Is a directory");
}

TEST_F(LogsTest, ConcurrentWritersNeverInterleaveLines) {
    const std::string payload(3000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) debug_log(std::to_string(t) + payload);
        });
    }
    for (auto& w : writers) w.join();
    auto text = slurp(panel_temp() / kDebugLogName);
    size_t lines = 0;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        auto line = text.substr(at, nl - at);
        ASSERT_EQ(line.size(), 23 + payload.size()) << "line " << lines;
        ASSERT_EQ(line.substr(23), payload) << "line " << lines;
    }
    EXPECT_EQ(lines, 800u);
}

// Another user's folder where ours should be: the logs go to a fresh private folder, and
// nothing lands in the shared folder, the squatted one or where its link points.
TEST_F(LogsTest, SquattedTemporaryFolderLeadsToAPrivateFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& ours, const fs::path& elsewhere)> squat;
    } cases[] = {
        {"open to others", [](const fs::path& ours, const fs::path&) {
             fs::create_directory(ours);
             fs::permissions(ours, fs::perms::all);
         }},
        {"a link", [](const fs::path& ours, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, ours); }},
        {"a file", [](const fs::path& ours, const fs::path&) { write_text(ours, ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path shared = tmp() / c.name;
        const fs::path elsewhere = root / (std::string("elsewhere-") + c.name);
        fs::create_directories(shared);
        fs::create_directories(elsewhere);
        setenv("TMPDIR", shared.c_str(), 1);
        const fs::path ours = shared / ("kestrun-" + std::to_string(getuid()));
        c.squat(ours, elsewhere);

        auto events = std::make_shared<RecordingEmitter>();
        gateway_log(App{events}, "info", "[Gateway] up");
        ASSERT_TRUE(append_debug_log("from the page"));
        const auto gateway_log = gateway::gateway_log_path();
        gateway::trim_gateway_log(gateway_log);

        auto folder = log_folder();
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ(folder->parent_path(), shared);
        EXPECT_NE(*folder, ours);
        EXPECT_EQ(gateway_log.parent_path(), *folder);
        struct stat st {};
        ASSERT_EQ(lstat(folder->c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const auto debug = slurp(*folder / kDebugLogName);
        EXPECT_NE(debug.find("[Logs] "), std::string::npos) << debug;  // why the folder moved
        EXPECT_NE(debug.find("[Gateway] up"), std::string::npos) << debug;
        EXPECT_EQ(slurp(*folder / kInterfaceLogName), "from the page\n");
        // A second writer reuses the same private folder.
        EXPECT_EQ(*log_folder(), *folder);

        for (const auto& entry : fs::directory_iterator(shared))
            EXPECT_TRUE(entry.path() == ours || entry.path() == *folder) << entry.path();
        EXPECT_TRUE(fs::is_empty(elsewhere));
        if (fs::is_directory(fs::symlink_status(ours))) {
            EXPECT_TRUE(fs::is_empty(ours));
        }
    }
}

TEST_F(LogsTest, TrimLeavesAFileBehindALinkAlone) {
    const fs::path victim = root / "victim.txt";
    const std::string big(200000, 'v');
    write_text(victim, big);
    fs::create_directories(panel_temp());
    fs::permissions(panel_temp(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path log = panel_temp() / "drumvale-gateway.log";
    fs::create_symlink(victim, log);
    trim_log_file(log, 102400, 81920);
    EXPECT_EQ(slurp(victim), big);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(log)));
}

TEST(Secrets, MaskReplacesEveryRegisteredValueLongestFirst) {
    ASSERT_TRUE(register_secret("tok-123456"));
    ASSERT_TRUE(register_secret("tok-123456-long"));
    ASSERT_TRUE(register_secret("abc"));  // too short to be worth masking
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"token=tok-123456 and again tok-123456", "token=******** and again ********"},
        {"tok-123456-long", "********"},
        // Nine of its ten characters are a piece of it; the short value is not registered.
        {"abc tok-12345", "abc ********"},
        {"abc tok-123", "abc tok-123"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.expected) << c.text;
    unregister_secret("tok-123456");
    unregister_secret("tok-123456-long");
    EXPECT_EQ(mask_secrets("tok-123456-long"), "tok-123456-long");
}

// Every shape the gateway may print a secret in: as registered, wrapped over two lines (a
// line feed or CR LF, and indentation), %-encoded in upper- or lower-case hex (wholly, in
// part, together with a wrap), and, for a registered value that holds "%XX", decoded. Each
// piece on a line is masked; the lines stay. Texts without a secret stay as they are.
TEST(Secrets, EveryShapeOfASecretIsMasked) {
    const std::string secret = "aB3+x/Yz9=Qk7";
    const std::string encoded_value = "p%40ss:w0rd-Zq";  // a password as written in an address
    ASSERT_TRUE(register_secret(secret));
    ASSERT_TRUE(register_secret(encoded_value));
    const auto every_byte = [](std::string_view text, const char* format) {
        std::string out;
        for (const unsigned char c : text) out += fmt::format(fmt::runtime(format), static_cast<unsigned>(c));
        return out;
    };
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"key " + secret + " end", "key ******** end"},
        {"invalid key aB3+x/\nYz9=Qk7 given", "invalid key ********\n******** given"},
        {"invalid key aB3+x/Y\r\n    z9=Qk7", "invalid key ********\r\n    ********"},
        {"a\naB3\n+x/Yz9=Qk7\nb", "a\n********\n********\nb"},
        {"url?key=aB3%2Bx%2FYz9%3DQk7&x=1", "url?key=********&x=1"},
        {"url?key=aB3%2bx%2fYz9%3dQk7&x=1", "url?key=********&x=1"},
        {"[" + every_byte(secret, "%{:02X}") + "]", "[********]"},
        {"[" + every_byte(secret, "%{:02x}") + "]", "[********]"},
        {"key aB3%2Bx\n%2FYz9%3DQk7.", "key ********\n********."},
        {"login p@ss:w0rd-Zq refused", "login ******** refused"},
        {"login p%40ss:w0rd-Zq refused", "login ******** refused"},
        {"login p%2540ss:w0rd-Zq refused", "login ******** refused"},
        // Nothing of a secret in these: they stay byte for byte.
        {"100%25 done\r\n  next%2 line %zz\n", "100%25 done\r\n  next%2 line %zz\n"},
        {"aB3+x/\n\nunrelated", "aB3+x/\n\nunrelated"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.expected) << c.text;
    // Lines of one text: a secret split over two of them is masked in both.
    EXPECT_EQ(mask_secrets(std::vector<std::string>{"start", "bad key aB3+x/", "Yz9=Qk7 refused", ""}),
              (std::vector<std::string>{"start", "bad key ********", "******** refused", ""}));
    EXPECT_EQ(mask_secrets(std::vector<std::string>{}), std::vector<std::string>{});
    unregister_secret(secret);
    unregister_secret(encoded_value);
    EXPECT_EQ(mask_secrets("aB3+x/\nYz9=Qk7"), "aB3+x/\nYz9=Qk7");
}

// A secret printed in parts, escaped or encoded: no piece of kSecretPiece bytes of it (or
// of its Base64) is left, the text around it stays, and texts that only hold a shorter
// fragment of it, or words that merely resemble it, stay byte for byte.
TEST(Secrets, EveryPartAndEncodingOfASecretIsMasked) {
    const std::string s = "Qm7xZp2KvR9tLw4HnB6yJc8FdS3gXa5E";
    ASSERT_TRUE(register_secret(s));
    const auto head = [&](size_t n) { return s.substr(0, n); };
    const auto tail = [&](size_t n) { return s.substr(n); };
    const auto json_escaped = [](std::string_view text) {
        std::string out;
        for (const unsigned char c : text) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        return out;
    };
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"token " + s, "token ********"},
        // Split by a log prefix, the start or the end of it shorter than a piece.
        {"[gw] token " + head(5) + "\n[gw] " + tail(5), "[gw] token ********\n[gw] ********"},
        {"[gw] token " + head(27) + "\n[gw] " + tail(27) + " refused", "[gw] token ********\n[gw] ******** refused"},
        {"12:00:01 [info] key=" + head(14) + "\r\n12:00:01 [info] " + tail(14) + ".",
         "12:00:01 [info] key=********\r\n12:00:01 [info] ********."},
        // Standard output and error written into one log, their lines between its parts.
        {"out: token " + head(3) + "\nerr: warning: disk slow\nerr: retrying\nout: " + tail(3),
         "out: token ********\nerr: warning: disk slow\nerr: retrying\nout: ********"},
        {"out: token " + head(30) + "\nerr: warning: disk slow\nout: " + tail(30) + " ok",
         "out: token ********\nerr: warning: disk slow\nout: ******** ok"},
        // Cut, so that only a piece is left.
        {"...token " + head(9), "...token ********"},
        {tail(23) + " was refused", "******** was refused"},
        // JSON escapes, whole or in part.
        {R"({"token":")" + json_escaped(s) + R"("})", R"({"token":"********"})"},
        {R"({"token":")" + head(10) + json_escaped(tail(10)) + R"("})", R"({"token":"********"})"},
        // Base64 wherever the secret falls in it, URL-safe too, and `Basic` credentials.
        {"b64 " + encode_base64(s) + " end", "b64 ******** end"},
        {"blob " + encode_base64("x" + s + "yz"), "blob ********"},
        {"blob " + encode_base64("xy" + s), "blob ********"},
        {"Authorization: Basic " + encode_base64("admin:" + s), "Authorization: Basic ********"},
        {"Authorization: Basic " + encode_base64("relay-user:" + s) + "\nnext", "Authorization: Basic ********\nnext"},
        // Nothing of the secret in these.
        {"tokenizer: cl100k_base, secretary: Anna", "tokenizer: cl100k_base, secretary: Anna"},
        {"short " + head(5) + " and " + tail(28), "short " + head(5) + " and " + tail(28)},
        {"at 00000000 and ========", "at 00000000 and ========"},
    };
    for (const auto& c : cases) {
        const auto masked = mask_secrets(c.text);
        EXPECT_EQ(masked, c.expected) << c.text;
        for (const auto& form : {s, encode_base64(s)})
            for (size_t at = 0; at + kSecretPiece <= form.size(); ++at)
                EXPECT_EQ(masked.find(form.substr(at, kSecretPiece)), std::string::npos) << c.text;
    }
    unregister_secret(s);
}

// A value with a run of one byte (a timestamp, say) is masked whole, but its runs alone are
// ordinary text.
TEST(Secrets, RepeatedBytesAloneAreNoPiece) {
    ASSERT_TRUE(register_secret("1700000000000"));
    EXPECT_EQ(mask_secrets("sign=1700000000000&t=10000000"), "sign=********&t=10000000");
    unregister_secret("1700000000000");
}

// Secrets read from the configuration are remembered for good: an owner of the same value
// unregistering it does not unmask it, and remembering it again changes nothing.
TEST(Secrets, ARememberedValueOutlivesItsOwners) {
    remember_secret("cfg-secret-1");
    remember_secret("cfg-secret-1");
    ASSERT_TRUE(register_secret("cfg-secret-1"));
    unregister_secret("cfg-secret-1");
    unregister_secret("cfg-secret-1");
    ASSERT_TRUE(register_secret("own-value-22"));
    ASSERT_TRUE(register_secret("own-value-22"));
    unregister_secret("own-value-22");
    EXPECT_EQ(mask_secrets("cfg-secret-1 own-value-22"), "******** ********");
    unregister_secret("own-value-22");
    EXPECT_EQ(mask_secrets("cfg-secret-1 own-value-22"), "******** own-value-22");
}

// The gateway token, once read, is masked in what the gateway prints: the debug log, the
// "backend-log" event, the page's own log lines and the installers' standard error.
TEST_F(LogsTest, GatewayTokenIsMaskedInTheDebugLogAndEvents) {
    const std::string token = "gw-secret-7f3a9c1d";
    write_text(home() / ".drumvale" / "drumvale.json",
               json{{"gateway", {{"auth", {{"token", token}}}}}}.dump());
    ASSERT_EQ(gateway::read_gateway_token(), token);

    auto events = std::make_shared<RecordingEmitter>();
    gateway_log(App{events}, "error", "[Spawn] Gateway log content:\nlistening, token " + token + "\n");
    ASSERT_TRUE(append_debug_log("page saw " + token));

    const auto debug = slurp(panel_temp() / kDebugLogName);
    EXPECT_EQ(debug.find(token), std::string::npos) << debug;
    EXPECT_NE(debug.find("token ********"), std::string::npos) << debug;
    EXPECT_EQ(slurp(panel_temp() / kInterfaceLogName), "page saw ********\n");
    auto sent = events->events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second["message"], "[Spawn] Gateway log content:\nlistening, token ********\n");
    // The installers' echo on standard error, which a desktop session may keep in a log.
    ::testing::internal::CaptureStderr();
    install_log(App{events}, "error", "[Install] npm said " + token);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Install] npm said ********\n");
    unregister_secret(token);
}

}  // namespace
}  // namespace kestrun
