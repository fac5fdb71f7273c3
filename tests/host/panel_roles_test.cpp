// The built executable started as a user starts it, in the scratch environment: --help and
// --version answer without starting anything, an unknown option ends with the usage on
// standard error; without a display the watchdog runs the panel
// once and ends with the panel's "cannot start here" code; a second start while a panel runs
// hands over to it, display or not, and no second panel runs whatever the roles; a panel
// crashing at every start makes the watchdog give up after its fifth run and say so, and a
// crash restart serves the page again at the same address with the same key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host/panel_instance.h"
#include "host/single_instance.h"
#include "platform/process.h"
#include "shell/process_roles.h"
#include "shell/settings.h"
#include "support/http_test_client.h"
#include "support/test_env.h"

namespace kestrun::host {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// A bound for a run that ends by itself, never a wait.
constexpr std::chrono::seconds kRunBound{90};

size_t count_of(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class PanelRolesTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
        ScratchEnv::TearDown();
    }

    platform::Captured run(std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = std::move(args);
        command.env = std::move(env);
        auto child = platform::spawn(command);
        EXPECT_TRUE(child) << child.error();
        if (!child) return {};
        auto captured = child->wait_captured(std::chrono::steady_clock::now() + kRunBound);
        if (!captured) {
            child->kill_tree();
            ADD_FAILURE() << "the panel did not end";
            return {};
        }
        return *captured;
    }

    fs::path watchdog_log() const { return panel_temp() / "kestrun-watchdog.log"; }

    // A panel serving its page (--run --serve-ui), once it printed its address.
    struct Serving {
        platform::Child child;
        std::string origin, key;
    };
    std::optional<Serving> start_serving(std::vector<std::pair<std::string, std::string>> env = {}) {
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = {"--run", "--serve-ui"};
        command.env = std::move(env);
        command.log_file = root / "first.txt";
        auto first = platform::spawn(command);
        EXPECT_TRUE(first) << first.error();
        if (!first) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + kRunBound;
        for (;;) {
            const auto output = slurp(root / "first.txt");
            const std::regex ready(R"(ui-server: (http://127\.0\.0\.1:\d+/)#key=([0-9a-f]+)\n)");
            if (std::smatch m; std::regex_search(output, m, ready)) return Serving{std::move(*first), m[1], m[2]};
            if (std::chrono::steady_clock::now() > deadline ||
                first->wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt)) {
                first->kill_tree();
                ADD_FAILURE() << "no ready line: " << output;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The PID the panel holding the single instance recorded; 0: none.
    pid_t holder_pid() const {
        const auto text = slurp(data_home() / "kestrun-panel" / ("kestrun-panel-" + settings::get("APP_IDENTIFIER")) /
                                "instance.pid");
        return static_cast<pid_t>(std::atol(text.c_str()));
    }

    // The address lines ("http://127.0.0.1:PORT/#key=KEY") printed into `output` so far, once
    // there are `count` of them, or what there is when `watchdog` ended or the bound passed.
    std::vector<std::string> ready_lines(const fs::path& output, size_t count, platform::Child& watchdog) {
        const std::regex ready(R"(ui-server: (http://127\.0\.0\.1:\d+/#key=[0-9a-f]+)\n)");
        const auto deadline = std::chrono::steady_clock::now() + kRunBound;
        for (;;) {
            const auto text = slurp(output);
            std::vector<std::string> lines;
            for (std::sregex_iterator m(text.begin(), text.end(), ready), end; m != end; ++m) lines.push_back((*m)[1]);
            if (lines.size() >= count || std::chrono::steady_clock::now() > deadline ||
                watchdog.wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt))
                return lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PanelRolesTest, HelpAndVersionPrintAndEndWithoutStartingAnything) {
    const auto version = run({"--version"});
    EXPECT_EQ(version.status.code, 0);
    EXPECT_EQ(version.out, std::string("kestrun-panel ") + KESTRUN_VERSION + "\n");
    EXPECT_EQ(version.err, "");

    const auto help = run({"--help"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_EQ(help.out.rfind("Usage: kestrun-panel ", 0), 0u) << help.out;
    for (const char* named : {"--serve-ui", "--run", "--help", "--version"})
        EXPECT_NE(help.out.find(named), std::string::npos) << named;
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(fs::exists(watchdog_log())) << slurp(watchdog_log());
}

TEST_F(PanelRolesTest, AnUnknownOptionPrintsTheUsageToStandardErrorAndStartsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"--hlep"}, "\"--hlep\""},
        {{"--serve-ui", "-x"}, "\"-x\""},
        {{"--run", "--serve-ui", "--RUN"}, "\"--RUN\""},
        {{"some-argument", "--serve_ui=127.0.0.1:1"}, "\"--serve_ui=127.0.0.1:1\""},
    };
    for (const auto& c : cases) {
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, shell::kUsageExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_EQ(ran.err.rfind("kestrun-panel: unknown option " + c.named + "\n\nUsage: kestrun-panel ", 0), 0u)
            << ran.err;
    }
    // Nothing started: no watchdog, no panel, not even the private temporary folder.
    EXPECT_TRUE(fs::is_empty(tmp())) << slurp(watchdog_log());

    // -h is --help.
    const auto help = run({"-h"});
    EXPECT_EQ(help.status.code, 0);
    EXPECT_EQ(help.out, run({"--help"}).out);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(PanelRolesTest, WithoutADisplayThePanelRunsOnceAndTheWatchdogEndsWithItsCode) {
    const std::string reason = "[Panel] cannot open the display; start with --serve-ui to use a browser";
    const auto ran = run({});
    EXPECT_EQ(ran.status.code, shell::kCannotStartHereExit) << ran.status.describe() << "\n" << ran.err;
    EXPECT_EQ(count_of(ran.err, reason + "\n"), 1u) << ran.err;

    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
    EXPECT_EQ(count_of(log, "] " + reason + "\n"), 1u) << log;
    EXPECT_NE(log.find("] Panel cannot start here (exit code: 69), watchdog exiting\n"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "crashed"), 0u) << log;
}

// This test holds the single instance as a running window panel would. A window start
// hands over (its window comes forward) and ends with 0, so its watchdog ends too; a
// --serve-ui start says that a panel runs in its window and ends with its own code.
TEST_F(PanelRolesTest, ASecondStartBesideAWindowHandsOverWithoutADisplay) {
    SingleInstanceOptions options;
    options.identifier = settings::get("APP_IDENTIFIER");
    auto first = SingleInstance::acquire(options, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->role, SingleInstance::Role::First);
    std::mutex mutex;
    std::vector<HandOver> handed;
    first->instance->serve([&](HandOver h) {
        std::lock_guard lock(mutex);
        handed.push_back(std::move(h));
        return RunningPanel{4321, true, ""};
    });

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
        std::vector<std::string> handed;
    } cases[] = {
        {{"some-argument"}, 0, "", {"--run", "some-argument"}},
        {{"--serve-ui"}, shell::kAnotherPanelRunsExit,
         "[Panel] A panel already runs for this user (PID 4321), in its window, brought to the front; this start "
         "ends\n",
         {"--run", "--serve-ui"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::filesystem::remove(watchdog_log());
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, c.code) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, c.err);
        {
            // The running panel answers a hand-over once it has taken it.
            std::lock_guard lock(mutex);
            ASSERT_FALSE(handed.empty()) << "no hand-over";
            EXPECT_EQ(handed.back().args, c.handed);
        }
        const auto log = slurp(watchdog_log());
        EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
        EXPECT_NE(log.find(c.code == 0 ? "] Panel exited normally (code 0), watchdog exiting\n"
                                       : "] Another panel runs (exit code: 75), watchdog exiting\n"),
                  std::string::npos)
            << log;
    }
}

// A panel serving its page runs (started with --run alone); every second start, with or
// without the watchdog, for a browser or a window, ends with the code of a start that found
// another panel, saying so with that panel's PID and its page's origin but never its key,
// and the first panel goes on serving.
TEST_F(PanelRolesTest, NoSecondPanelBesideAPanelServingItsPage) {
    platform::Command command;
    command.program = KESTRUN_PANEL_EXE;
    command.args = {"--run", "--serve-ui"};
    command.log_file = root / "first.txt";
    auto first = platform::spawn(command);
    ASSERT_TRUE(first) << first.error();
    std::string origin, key;
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    for (;;) {
        const auto output = slurp(root / "first.txt");
        const std::regex ready(R"(ui-server: (http://127\.0\.0\.1:\d+/)#key=([0-9a-f]+)\n)");
        if (std::smatch m; std::regex_search(output, m, ready)) {
            origin = m[1];
            key = m[2];
            break;
        }
        if (std::chrono::steady_clock::now() > deadline || first->wait_for(std::chrono::milliseconds(0)).value_or(std::nullopt)) {
            first->kill_tree();
            FAIL() << "no ready line: " << output;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string said = fmt::format(
        "[Panel] A panel already runs for this user (PID {}), serving its page at {} (open the address with the "
        "key it printed when it started); this start ends\n",
        first->pid(), origin);

    struct Case {
        std::vector<std::string> args;
        const char* name;
    } cases[] = {
        {{"--serve-ui"}, "for a browser, under the watchdog"},
        {{"--run", "--serve-ui=127.0.0.1:0"}, "for a browser, alone"},
        {{}, "a window, under the watchdog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ran = run(c.args);
        EXPECT_EQ(ran.status.code, shell::kAnotherPanelRunsExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, said);
        EXPECT_EQ(ran.out, "");
    }
    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "] Another panel runs (exit code: 75), watchdog exiting\n"), 2u) << log;
    EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 2u) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << "the key reached the log";

    // The first panel heard each start, still serves its page, and ends when the page asks.
    auto client = testing::http_test_client(std::stoi(origin.substr(origin.rfind(':') + 1)));
    const auto invoke = [&](const std::string& cmd) {
        auto reply = client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key}},
                                 json({{"cmd", cmd}, {"args", json::object()}}).dump(), "application/json");
        return reply && reply->status == 200 ? json::parse(reply->body) : json();
    };
    EXPECT_EQ(invoke("test_invoke"), json({{"ok", true}, {"value", "Invoke is working!"}}));
    invoke("plugin:window|destroy");
    auto ended = first->wait_for(kRunBound).value_or(std::nullopt);
    if (!ended) first->kill_tree();
    ASSERT_TRUE(ended) << "the first panel did not end";
    EXPECT_EQ(ended->code, 0) << ended->describe();
    EXPECT_EQ(count_of(slurp(root / "first.txt"),
                       "[Panel] Another instance tried to start - this panel serves its page without a window\n"),
              3u)
        << slurp(root / "first.txt");
}

// One panel per user whatever the session's runtime folder says: a start with another
// XDG_RUNTIME_DIR, or none, finds the panel running on the same files and ends.
TEST_F(PanelRolesTest, OnePanelPerUserWhateverTheRuntimeFolder) {
    for (const char* name : {"run-a", "run-b"}) {
        fs::create_directories(root / name);
        fs::permissions(root / name, fs::perms::owner_all, fs::perm_options::replace);
    }
    auto first = start_serving({{"XDG_RUNTIME_DIR", (root / "run-a").string()}});
    ASSERT_TRUE(first);
    const std::string said = fmt::format(
        "[Panel] A panel already runs for this user (PID {}), serving its page at {} (open the address with the "
        "key it printed when it started); this start ends\n",
        first->child.pid(), first->origin);
    for (const std::string& runtime : {(root / "run-b").string(), std::string()}) {
        SCOPED_TRACE("XDG_RUNTIME_DIR=" + runtime);
        const auto ran = run({"--run", "--serve-ui"}, {{"XDG_RUNTIME_DIR", runtime}});
        EXPECT_EQ(ran.status.code, shell::kAnotherPanelRunsExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, said);
    }
    first->child.kill_tree();
}

// A panel that hangs (stopped with SIGSTOP, its socket's queue full): a later start, by
// itself or under the watchdog, ends within its ask limit, naming that panel's PID, with
// the code of a start that found another panel.
TEST_F(PanelRolesTest, ASecondStartBesideAPanelThatHangsEndsInSecondsAndSaysWhy) {
    auto first = start_serving();
    ASSERT_TRUE(first);
    const auto pid = first->child.pid();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::string socket = (data_home() / "kestrun-panel" / ("kestrun-panel-" + settings::get("APP_IDENTIFIER")) /
                                "instance.sock").string();
    const int dir_fd = ::open(fs::path(socket).parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0) << socket;
    std::vector<int> queued;  // what many starts before would have left in its queue
    for (int i = 0; i < 32; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto path = "/proc/self/fd/" + std::to_string(dir_fd) + "/instance.sock";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        queued.push_back(fd);
    }
    ::close(dir_fd);
    const std::string said = fmt::format(
        "[Panel] A panel already runs for this user (PID {}) but does not answer (it may hang: end that process, "
        "then start again); this start ends\n",
        pid);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--run", "--serve-ui"},
                                                 std::vector<std::string>{"--serve-ui"}}) {
        SCOPED_TRACE(args.front());
        const auto started = std::chrono::steady_clock::now();
        const auto ran = run(args, {{"KESTRUN_INSTANCE_ASK_LIMIT_MS", "500"}});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "start-up included";
        EXPECT_EQ(ran.status.code, shell::kAnotherPanelRunsExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, said);
    }
    for (int fd : queued) ::close(fd);
    ::kill(pid, SIGCONT);
    first->child.kill_tree();
}

// The real panel crashing as it starts, every time: after the fifth run the watchdog says
// on its terminal that it gave up and where its log is, and ends with its own status.
TEST_F(PanelRolesTest, AfterTheFifthCrashTheWatchdogSaysItGaveUpAndWhereItsLogIs) {
    rlimit cores{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &cores), 0);
    const rlimit saved = cores;
    cores.rlim_cur = 0;  // five aborts, no core files
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &cores), 0);
    const auto started = std::chrono::steady_clock::now();
    const auto ran = run({}, {{"KESTRUN_PANEL_CRASH_AT_START", "1"}, {"KESTRUN_WATCHDOG_RESTART_PAUSE_MS", "0"}});
    const auto took = std::chrono::steady_clock::now() - started;
    ::setrlimit(RLIMIT_CORE, &saved);
    // Four default pauses alone would take 20 s; five sanitized starts on a loaded machine
    // take a few seconds each.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_EQ(ran.status.code, shell::kPanelKeptCrashingExit) << ran.status.describe() << "\n" << ran.err;
    EXPECT_EQ(ran.err, fmt::format("[Watchdog] Giving up after 5 runs: the panel crashed on the last (signal: {}); "
                                   "the panel is not started again. What happened is in {}\n",
                                   SIGABRT, watchdog_log().string()));
    EXPECT_EQ(ran.out, "");
    const auto log = slurp(watchdog_log());
    EXPECT_EQ(count_of(log, "] Starting Panel (attempt "), 5u) << log;
    EXPECT_EQ(count_of(log, fmt::format("] Panel crashed (exit: signal: {}), crash count: ", SIGABRT)), 5u) << log;
    EXPECT_EQ(count_of(log, "] Max crashes reached, giving up\n"), 1u) << log;
}

// The panel never runs without its single-instance lock. Its folder, the user's own but
// left open to others (0755), is made private and the panel runs; a link or a file in its
// place ends the start, under the watchdog, with the code of a panel that cannot start here,
// saying why, and the watchdog does not start it again.
TEST_F(PanelRolesTest, ThePanelNeverRunsWithoutItsSingleInstanceLock) {
    const auto folder = data_home() / "kestrun-panel";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    auto serving = start_serving();
    ASSERT_TRUE(serving);
    serving->child.kill_tree();
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::remove_all(folder);
    const auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms(0755), fs::perm_options::replace);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string reason;
    } cases[] = {
        {"a link", [&] { fs::create_directory_symlink(elsewhere, folder); },
         folder.string() + " is a link, not a folder of this user's own"},
        {"a file", [&] { testing::write_text(folder, ""); }, folder.string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder);
        fs::remove(watchdog_log());
        c.plant();
        const auto ran = run({"--serve-ui"});
        EXPECT_EQ(ran.status.code, shell::kCannotStartHereExit) << ran.status.describe() << "\n" << ran.err;
        EXPECT_EQ(ran.err, no_lock_text(c.reason) + "\n");
        EXPECT_EQ(ran.out, "");
        const auto log = slurp(watchdog_log());
        EXPECT_EQ(count_of(log, "Starting Panel (attempt "), 1u) << log;
        EXPECT_NE(log.find("] Panel cannot start here (exit code: 69), watchdog exiting\n"), std::string::npos) << log;
    }
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0755)) << "the link's target changed";
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// After a crash the watchdog starts the panel again on the address the crashed run served
// on, with the same key, whether the command line leaves the port to the panel's memory
// (plain --serve-ui) or to the system (HOST:0): an open page goes on.
TEST_F(PanelRolesTest, ACrashRestartServesAgainOnTheSameAddressWithTheSameKey) {
    int row = 0;
    for (const std::string arg : {"--serve-ui=127.0.0.1:0", "--serve-ui"}) {
        SCOPED_TRACE(arg);
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = {arg};
        command.env = {{"KESTRUN_WATCHDOG_RESTART_PAUSE_MS", "0"}};
        const auto output = root / fmt::format("watchdog-{}.txt", ++row);
        command.log_file = output;
        auto watchdog = platform::spawn(command);
        ASSERT_TRUE(watchdog) << watchdog.error();
        const auto first = ready_lines(output, 1, *watchdog);
        const pid_t crashed = holder_pid();
        if (first.size() == 1 && crashed > 0) ::kill(crashed, SIGKILL);
        const auto both = ready_lines(output, 2, *watchdog);
        const pid_t restarted = holder_pid();
        watchdog->kill_tree();
        if (restarted > 0 && restarted != crashed) ::kill(restarted, SIGKILL);
        ASSERT_EQ(first.size(), 1u) << slurp(output);
        ASSERT_EQ(both.size(), 2u) << slurp(output);
        EXPECT_EQ(both[1], both[0]);
        EXPECT_NE(restarted, crashed);
    }
}

}  // namespace
}  // namespace kestrun::host
