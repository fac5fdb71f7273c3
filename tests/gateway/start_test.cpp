#include <gtest/gtest.h>

#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/ascii.h"
#include "gateway/cli_logs.h"
#include "gateway/desired_state.h"
#include "gateway/gateway_process.h"
#include "gateway/launch.h"
#include "gateway/probes.h"
#include "gateway/run_mode.h"
#include "gateway/start.h"
#include "gateway/start_cancel.h"
#include "gateway/status.h"
#include "gateway/tracked_gateway.h"
#include "gateway/stop.h"
#include "gateway_fixture.h"
#include "install/install_fixture.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "platform/files.h"
#include "shell/secrets.h"
#include "support/download_host.h"
#include "support/loopback_panel.h"
#include "support/recording_emitter.h"
#include "support/waits.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;
using namespace std::chrono_literals;

fs::path packaged_fixture(const std::string& name) {
    return fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/packaged-resources" / name;
}

// A socket of this process listening on the gateway port; -1 when that fails.
int listen_on_gateway_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kGatewayPort);
    // Never accepted: a backlog no probe of a test can fill (a full one drops the probe's
    // handshake, and the port would look free).
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class StartTest : public testing::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway_timings();
        // A free port refuses at once; the limit only matters to a held one, whose handshake
        // a loaded machine may answer late.
        t.start_port_probe = 2s;
        t.spawn_check_delay = 50ms;
        t.spawn_check_probe = 300ms;
        t.restart_pause = 10ms;
        set_gateway_timings(t);
        setenv("FAKE_GW_RECORD", record().c_str(), 1);
        setenv("KESTRUN_NPM_CHINA_REGISTRY_URL", "http://127.0.0.1:1", 1);
        setenv("PATH", "/usr/bin:/bin", 1);  // no drumvale on the search path
    }
    void TearDown() override {
        stop_gateway_processes(nullptr);
        unsetenv("KESTRUN_RESOURCE_DIR");
        unsetenv("FAKE_GW_RECORD");
        GatewayTest::TearDown();
    }
    bool ports_free() const { return !gateway_port_answers(); }

    // Packaged resources, and a private runtime whose npm is the fake one.
    void packaged_resources_and_node() {
        packaged_resources();
        ASSERT_EQ(std::system(fmt::format("sh {} {} >/dev/null", packaged_fixture("make-node-runtime").string(),
                                          install_root().string()).c_str()), 0);
        write_text(install::bundled_node_version_file(), std::string(install::kBundledNodeVersion));
        fs::copy_file(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/npm-cli.js", install::bundled_npm_cli(),
                      fs::copy_options::overwrite_existing);
        write_text(root / "npm-control.json", R"({"ci":{"create":["dotenv","express","ws","commander","zod"]}})");
        setenv("FAKE_NPM_CONTROL", (root / "npm-control.json").c_str(), 1);
        setenv("FAKE_NPM_LOG", (root / "npm-runs.jsonl").c_str(), 1);
    }

    void packaged_resources() {
        const fs::path resources = root / "resources";
        ASSERT_EQ(std::system(fmt::format("sh {} {} >/dev/null", packaged_fixture("make-packaged-resources").string(),
                                          resources.string()).c_str()), 0);
        setenv("KESTRUN_RESOURCE_DIR", resources.c_str(), 1);
    }

    // The "gateway-status" events sent so far.
    static std::vector<json> status_events(const RecordingEmitter& events) {
        std::vector<json> found;
        for (const auto& [name, payload] : events.events())
            if (name == "gateway-status") found.push_back(payload);
        return found;
    }

    // Waits up to 15 s for the event of this state to have come `times` times in all.
    static bool wait_for_state(const RecordingEmitter& events, const std::string& state, size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        for (;;) {
            const auto seen = status_events(events);
            if (std::count_if(seen.begin(), seen.end(), [&](const json& e) { return e["state"] == state; }) >=
                static_cast<long>(times))
                return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = 15s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (debug_log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    App app;
};

TEST_F(StartTest, FreshInstallStartsTheGatewayAndASecondStartFindsItInstalled) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    packaged_resources_and_node();
    auto started = gateway::start_gateway(app, true, std::nullopt);
    ASSERT_TRUE(started) << started.error() << debug_log_text();
    EXPECT_EQ(*started, "Gateway starting...");
    EXPECT_EQ(read_desired_state(), "running");
    ASSERT_TRUE(wait_for_log("still running after 3s ✓"));
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = check_gateway_ready(kGatewayPort).value_or(false);
        if (!ready) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << slurp(gateway_log_path());

    const auto log = debug_log_text();
    size_t at = 0;
    for (const std::string line :
         {"start_gateway called, os=linux, foreground=Some(true)", "[Gateway] ====== STEP 1/6: Stop existing processes ======",
          "[Gateway] ====== STEP 2/6: Check install state ======", "[Gateway] ====== STEP 3/6: Auto-install resources ======",
          "[AutoInstall] Bundled files not ready, checking for resources...", "[AutoInstall] Drumvale installed OK in ",
          "[Gateway] ====== STEP 4/6: Install npm dependencies ======",
          "[Deps] >>> Dependencies not found, starting npm install (timeout=5min)...",
          "[Deps] Post-install verification passed ✓", "[Gateway] ====== STEP 5/6: Configure gateway (file I/O only) ======",
          "[Gateway] ====== STEP 6/6: Spawn gateway process ======", "[Gateway] ====== ALL 6 STEPS COMPLETE",
          "[Spawn] Gateway process "}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line;
        at = found;
    }
    // The direct launch of the private runtime on the entry script.
    const auto cli = records("cli");
    ASSERT_FALSE(cli.empty());
    EXPECT_EQ(cli[0]["argv"], json({"gateway", "run", "--force"}));
    const auto package = install::bundled_drumvale_dir();
    EXPECT_EQ(cli[0]["execArgv"], json({"--max-old-space-size=3072", "--require",
                                        (package / "windows-hide-console.cjs").string(), "--unhandled-rejections=warn"}));
    EXPECT_EQ(cli[0]["cwd"], package.string());
    EXPECT_TRUE(
        cli[0]["env"]["PATH"].get<std::string>().starts_with(install::bundled_node_exe().parent_path().string() + ":"));
    EXPECT_TRUE(fs::exists(gateway_log_path()));

    // A restart: nothing to install; the first gateway is replaced (a second start would
    // keep it, see below).
    auto again = gateway::restart_gateway(app, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    const auto second = debug_log_text().substr(log.size());
    EXPECT_NE(second.find("foreground=None"), std::string::npos);
    EXPECT_NE(second.find("[AutoInstall] Bundled files already ready, skipping full install"), std::string::npos);
    EXPECT_NE(second.find("[AutoInstall] package-lock.json already present in install dir"), std::string::npos);
    EXPECT_NE(second.find("[Deps] Dependencies already installed, skipping"), std::string::npos);
    EXPECT_EQ(slurp(root / "npm-runs.jsonl").find("\"ci\""), slurp(root / "npm-runs.jsonl").rfind("\"ci\""));
}

TEST_F(StartTest, PortHeldByAnotherProgramFailsAndKeepsTheDesiredState) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    // This process holds the port: the stop never kills its caller.
    const int fd = listen_on_gateway_port();
    ASSERT_GE(fd, 0);
    make_install_root("--full");
    write_desired_state("stopped");
    auto started = gateway::start_gateway(app, false, std::nullopt);
    ::close(fd);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。");
    EXPECT_NE(debug_log_text().find("[Spawn] Port 18789 still occupied after stop"), std::string::npos);
    EXPECT_EQ(read_desired_state(), "stopped");
}

// A gateway slow to open its port is the one every start and the stop act on: starts
// meanwhile launch no other, and the stop ends it although nothing listens yet.
TEST_F(StartTest, StartsWhileTheGatewayIsStartingLaunchNoOtherAndTheStopEndsIt) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    setenv("FAKE_GW_LISTEN_DELAY_MS", "60000", 1);
    for (int i = 0; i < 3; ++i) {
        auto started = gateway::start_gateway(app, false, std::nullopt);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, "Gateway starting...");
        if (i == 0) {  // the launched gateway has written its first record
            for (int n = 0; n < 500 && records("cli").empty(); ++n) std::this_thread::sleep_for(10ms);
        }
    }
    unsetenv("FAKE_GW_LISTEN_DELAY_MS");
    const auto launched = records("cli");
    ASSERT_EQ(launched.size(), 1u) << debug_log_text();
    const pid_t pid = launched[0].value("pid", 0);
    EXPECT_TRUE(testing::process_alive(pid));
    const auto starting = fmt::format("[Gateway] Gateway process {} is still starting; not launching another", pid);
    const auto log = debug_log_text();
    EXPECT_NE(log.find(starting), std::string::npos);
    EXPECT_NE(log.find(starting, log.find(starting) + 1), std::string::npos) << "said by the second and third start";
    EXPECT_EQ(read_desired_state(), "running");

    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    EXPECT_TRUE(testing::wait_dead(pid));
    EXPECT_EQ(read_desired_state(), "stopped");
    EXPECT_FALSE(read_tracked_gateway());
}

// Starts sent at and around the moment the panel's own gateway opens its port, over and
// over (starts from several callers at once, one after another under the control lock):
// none of them kills that gateway, whatever the port answers as it looks, and no other
// gateway is launched. The gateway opens its port after a delay that moves each round.
TEST_F(StartTest, StartsAsTheOwnGatewayOpensItsPortNeverKillIt) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        fs::remove(record());
        const auto before = debug_log_text().size();
        setenv("FAKE_GW_LISTEN_DELAY_MS", std::to_string(20 * (round % 4)).c_str(), 1);
        auto launched = gateway::start_gateway(app, false, std::nullopt);
        unsetenv("FAKE_GW_LISTEN_DELAY_MS");
        ASSERT_TRUE(launched) << launched.error();
        // Starts without a pause from three callers until a while after the port opened.
        std::atomic<bool> listening{false};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 3; ++caller) {
            callers.emplace_back([&] {
                int after = 0;
                while (after < 20) {
                    auto again = gateway::start_gateway(app, false, std::nullopt);
                    EXPECT_TRUE(again) << again.error();
                    if (listening) ++after;
                }
            });
        }
        ASSERT_TRUE(testing::wait_until([&] { return !records("listen").empty(); }, 15s)) << debug_log_text();
        listening = true;
        for (auto& caller : callers) caller.join();
        const auto log = debug_log_text().substr(before);
        const auto runs = records("cli");
        ASSERT_EQ(runs.size(), 1u) << log;
        const pid_t pid = runs[0].value("pid", 0);
        EXPECT_TRUE(testing::process_alive(pid));
        EXPECT_EQ(log.find("[StopGateway] Killing"), std::string::npos) << log;
        EXPECT_NE(log.find(fmt::format("[Gateway] Gateway process {} is already running; not launching another", pid)),
                  std::string::npos);
        EXPECT_TRUE(check_gateway_ready(kGatewayPort).value_or(false));
        stop_gateway_processes(nullptr);
        ASSERT_TRUE(testing::wait_dead(pid));
    }
}

// A recorded gateway that has ended but was never reaped (a zombie: its panel and it were
// killed together, and nobody waited for it) is not running: the next start launches one
// instead of waiting for it to come up.
TEST_F(StartTest, AZombieGatewayInTheRecordIsNotRunningAndTheNextStartLaunchesOne) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    platform::Command sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"600"};
    auto dead = platform::spawn(sleeper);
    ASSERT_TRUE(dead) << dead.error();
    const pid_t zombie = dead->pid();
    ASSERT_TRUE(track_gateway(zombie));
    ::kill(zombie, SIGKILL);
    ASSERT_TRUE(testing::wait_until([&] {
        return testing::slurp(fmt::format("/proc/{}/stat", zombie)).find(") Z ") != std::string::npos;
    }));
    EXPECT_FALSE(live_tracked_gateway());

    auto started = gateway::start_gateway(app, false, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    const auto log = debug_log_text();
    EXPECT_EQ(log.find(fmt::format("Gateway process {} is", zombie)), std::string::npos) << log;
    EXPECT_NE(log.find("STEP 1/6"), std::string::npos) << log;
    ASSERT_TRUE(testing::wait_until([&] { return !records("listen").empty(); }, 15s)) << debug_log_text();
    const auto runs = records("cli");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(live_tracked_gateway());
    EXPECT_EQ(read_tracked_gateway()->run.pid, runs[0].value("pid", 0));
    (void)dead->wait();
}

// One thread of a process other than its first, held at its end: traced with a stop at
// its exit, it ends only once let go, and holds the process's files and sockets until
// then, as a thread that is slow to end does. Only the thread that held it lets it go.
class ThreadHeldAtItsEnd {
public:
    explicit ThreadHeldAtItsEnd(pid_t pid) {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
            const pid_t id = std::stoi(task.path().filename().string());
            if (id == pid) continue;
            if (::ptrace(PTRACE_SEIZE, id, nullptr, PTRACE_O_TRACEEXIT) == 0) {
                tid_ = id;
                return;
            }
            refused_ = errno == EPERM;
            error_ = std::strerror(errno);  // a thread that ended meanwhile, say: the next one
        }
    }
    ~ThreadHeldAtItsEnd() { let_go(); }
    ThreadHeldAtItsEnd(const ThreadHeldAtItsEnd&) = delete;
    ThreadHeldAtItsEnd& operator=(const ThreadHeldAtItsEnd&) = delete;
    bool held() const { return tid_ > 0; }
    const std::string& error() const { return error_; }
    // Tracing is not allowed here (a system that lets no process trace another).
    bool refused() const { return refused_; }
    // Waits until the thread stands at its end (the process was killed).
    bool at_its_end() {
        int status = 0;
        return tid_ > 0 && ::waitpid(tid_, &status, __WALL) == tid_ && status >> 16 == PTRACE_EVENT_EXIT;
    }
    void let_go() {
        if (tid_ > 0) (void)::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
        tid_ = 0;
    }

private:
    pid_t tid_ = 0;
    std::string error_ = "no thread but the first";
    bool refused_ = false;
};

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A killed gateway is no gateway starting, whatever its threads: a start made as the last
// of them still ends (here held at its end until the start has decided) launches one. The
// start comes 0 to 300 ms after the kill, fifty times over.
TEST_F(StartTest, AStartRightAfterTheGatewayWasKilledLaunchesOne) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto answering = [] { return testing::wait_until([] { return check_gateway_ready(kGatewayPort).value_or(false); }, 15s); };
    ASSERT_TRUE(gateway::start_gateway(app, false, std::nullopt));
    ASSERT_TRUE(answering()) << debug_log_text();
    const std::chrono::milliseconds waits[] = {0ms, 1ms, 5ms, 20ms, 60ms, 150ms, 300ms};
    for (int trial = 0; trial < 50; ++trial) {
        const auto killed = live_tracked_gateway();
        ASSERT_TRUE(killed) << "trial " << trial;
        const pid_t pid = static_cast<pid_t>(killed->run.pid);
        ThreadHeldAtItsEnd thread(pid);
        if (trial == 0 && thread.refused()) GTEST_SKIP() << "tracing processes is not allowed here";
        ASSERT_TRUE(thread.held()) << "trial " << trial << ": no thread of the gateway could be held: " << thread.error();
        const auto decided = [&, before = count_of(debug_log_text(), "STEP 1/6") +
                                          count_of(debug_log_text(), "not launching another")] {
            const auto log = debug_log_text();
            return count_of(log, "STEP 1/6") + count_of(log, "not launching another") > before;
        };
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(thread.at_its_end()) << "trial " << trial;
        std::this_thread::sleep_for(waits[trial % std::size(waits)]);
        auto started = std::async(std::launch::async, [&] { return gateway::start_gateway(app, false, std::nullopt); });
        EXPECT_TRUE(testing::wait_until(decided, 15s)) << "trial " << trial;
        thread.let_go();
        const auto answer = started.get();
        ASSERT_TRUE(answer) << "trial " << trial << ": " << answer.error();
        ASSERT_TRUE(answering()) << "trial " << trial << ": no gateway runs after the kill\n" << debug_log_text();
        const auto now = live_tracked_gateway();
        ASSERT_TRUE(now && now->run.pid != killed->run.pid) << "trial " << trial << ": the killed gateway is taken as running";
    }
}

// The events of one state.
std::vector<json> events_of(const std::vector<json>& events, const std::string& state) {
    std::vector<json> found;
    for (const auto& event : events)
        if (event["state"] == state) found.push_back(event);
    return found;
}

// A start while the panel's gateway answers (a page reloaded, the auto-restart on an old
// reading) ends nothing: the same process keeps running and the start answers without
// its six steps. A restart still replaces it, and that end is no crash.
TEST_F(StartTest, ASecondStartKeepsTheAnsweringGatewayAndARestartReplacesIt) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    ASSERT_TRUE(gateway::start_gateway(watched, false, std::nullopt));
    ASSERT_TRUE(wait_for_state(*events, "ready")) << debug_log_text();
    const pid_t first = status_events(*events).front()["pid"].get<pid_t>();

    for (int again = 0; again < 2; ++again) {
        const auto before = debug_log_text().size();
        write_desired_state("stopped");  // a start records that the gateway should run
        auto started = gateway::start_gateway(watched, false, std::nullopt, again);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, "Gateway starting...");
        const auto log = debug_log_text().substr(before);
        EXPECT_NE(log.find(fmt::format("[Gateway] Gateway process {} is already running; not launching another", first)),
                  std::string::npos) << log;
        EXPECT_EQ(log.find("STEP 1/6"), std::string::npos) << log;
        EXPECT_EQ(log.find("[StopGateway]"), std::string::npos) << log;
        EXPECT_EQ(read_desired_state(), "running");
    }
    EXPECT_TRUE(testing::process_alive(first));
    EXPECT_EQ(records("cli").size(), 1u);
    EXPECT_TRUE(check_gateway_ready(kGatewayPort).value_or(false));

    auto restarted = restart_gateway(watched, std::nullopt);
    ASSERT_TRUE(restarted) << restarted.error();
    ASSERT_TRUE(wait_for_state(*events, "ready", 2)) << debug_log_text();
    const auto seen = status_events(*events);
    const auto started = events_of(seen, "started");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_NE(started[1]["pid"].get<pid_t>(), first);
    EXPECT_TRUE(testing::wait_dead(first));
    ASSERT_TRUE(wait_for_state(*events, "stopped")) << debug_log_text();
    EXPECT_EQ(events_of(status_events(*events), "stopped")[0]["pid"], first);
    EXPECT_TRUE(events_of(status_events(*events), "exited").empty());
    EXPECT_EQ(read_desired_state(), "running");
}

// A gateway that has not come up long after its start's grace is still this panel's
// own: a start leaves it be. The six steps' stop (as a restart's start runs them) ends it;
// the panel ended it, so its end is told as "stopped" although the desired state says
// "running".
TEST_F(StartTest, AnEndThePanelCausesIsToldAsStoppedWhateverTheDesiredState) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto t = gateway_timings();
    t.start_grace = 100ms;
    set_gateway_timings(t);
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    setenv("FAKE_GW_LISTEN_DELAY_MS", "60000", 1);
    ASSERT_TRUE(gateway::start_gateway(watched, false, std::nullopt));
    unsetenv("FAKE_GW_LISTEN_DELAY_MS");
    ASSERT_TRUE(wait_for_state(*events, "started"));
    const pid_t first = status_events(*events).front()["pid"].get<pid_t>();
    std::this_thread::sleep_for(150ms);  // past the grace
    ASSERT_EQ(read_desired_state(), "running");

    ASSERT_TRUE(gateway::start_gateway(watched, false, std::nullopt));
    EXPECT_TRUE(testing::process_alive(first)) << debug_log_text();
    EXPECT_NE(debug_log_text().find(fmt::format("[Gateway] Gateway process {} is still starting", first)),
              std::string::npos);

    stop_gateway_processes(&watched);
    EXPECT_TRUE(testing::wait_dead(first));
    ASSERT_TRUE(wait_for_state(*events, "stopped")) << debug_log_text();
    const auto seen = status_events(*events);
    EXPECT_EQ(events_of(seen, "stopped")[0]["pid"], first);
    for (const auto& exit : events_of(seen, "exited")) EXPECT_NE(exit["pid"], first) << exit.dump();
}

// A program that is no gateway keeps the gateway port through the stop and the start;
// the start says the port is taken.
TEST_F(StartTest, UnrelatedListenerSurvivesTheStopAndTheStartReportsThePort) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const auto ready = root / "listening";
    platform::Command command;
    command.program = testing::fake_program("fake_listener").string();
    command.args = {ready.string(), std::to_string(kGatewayPort)};
    auto listener = platform::spawn(command);
    ASSERT_TRUE(listener) << listener.error();
    for (int i = 0; i < 500 && slurp(ready).empty(); ++i) std::this_thread::sleep_for(10ms);
    std::istringstream line(slurp(ready));
    int port = 0;
    pid_t listeners_child = 0;
    ASSERT_TRUE(line >> port >> listeners_child) << "the listener did not start";
    const pid_t pid = listener->pid();

    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    auto started = gateway::start_gateway(app, false, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "端口 18789 被其他程序占用，无法启动 Gateway。请关闭占用端口的程序后重试。");
    EXPECT_TRUE(testing::process_alive(pid));
    EXPECT_TRUE(testing::process_alive(listeners_child));
    const auto held = fmt::format("[StopGateway] Port 18789 is held by PID {} ({}), which is not a gateway: left alone",
                                  pid, fs::canonical(testing::fake_program("fake_listener")).string());
    EXPECT_NE(debug_log_text().find(held), std::string::npos) << debug_log_text();
    EXPECT_EQ(debug_log_text().find("Killing PID"), std::string::npos);
    listener->kill_tree();
}

TEST_F(StartTest, GatewayThatExitsAtOnceIsReportedByTheCheck) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto t = gateway_timings();
    // Node needs a moment to start and end, more on a loaded machine: the check looks
    // once this window is over, so it is wide (an exit inside it is still told at once).
    t.spawn_check_delay = 6000ms;
    set_gateway_timings(t);
    // Its last words end in bytes that are not text: the log is quoted all the same.
    setenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN", "3", 1);
    setenv("FAKE_GW_CLI_STDERR_GATEWAY_RUN", "[gateway] good line\n", 1);
    setenv("FAKE_GW_CLI_STDERR_HEX_GATEWAY_RUN", "fffec3", 1);
    auto started = gateway::start_gateway(app, std::nullopt, std::nullopt);
    for (const char* name : {"FAKE_GW_CLI_EXIT_GATEWAY_RUN", "FAKE_GW_CLI_STDERR_GATEWAY_RUN",
                             "FAKE_GW_CLI_STDERR_HEX_GATEWAY_RUN"})
        unsetenv(name);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(*started, "Gateway starting...");
    ASSERT_TRUE(wait_for_log("EXITED after 3s with status: exit code: 3")) << debug_log_text();
    EXPECT_TRUE(wait_for_log("[Spawn] Gateway log content:\n[gateway] good line\n\uFFFD\uFFFD\uFFFD\n"))
        << debug_log_text();
    EXPECT_TRUE(wait_for_log("[Spawn] Port 18789 NOT listening after 3s"));
}

// A gateway that still runs at the look after its start: its log's last lines are quoted
// though an earlier run left a character cut off and binary bytes in it.
TEST_F(StartTest, TheLookAtARunningGatewayQuotesALogWithBadBytes) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    write_text(gateway::gateway_log_path(), "[gateway] earlier run\n[gateway] cut \xe2\x82\n[gateway] \xff\xfe frame\n");
    ASSERT_TRUE(gateway::start_gateway(app, std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for_log("still running after 3s")) << debug_log_text();
    EXPECT_TRUE(wait_for_log("[Spawn] Gateway log (last 10 lines):\n[gateway] earlier run\n[gateway] cut \uFFFD\n"
                             "[gateway] \uFFFD\uFFFD frame\n"))
        << debug_log_text();
}

// A stop during a slow start answers while the slow peer still holds the start (a
// runtime download that does not move, an npm that never ends): the start ends "Gateway
// start cancelled", launches nothing, and npm is ended with its tree. The bound of each
// wait here is reached only by a fault: the peers hold far longer.
TEST_F(StartTest, AStopDuringASlowStartAnswersAtOnceAndNoGatewayIsLeft) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    enum class Slow { Download, Npm };
    for (const Slow slow : {Slow::Download, Slow::Npm}) {
        SCOPED_TRACE(slow == Slow::Download ? "slow download" : "slow npm");
        std::error_code ec;
        fs::remove_all(install_root(), ec);
        write_desired_state("running");
        std::unique_ptr<testing::DownloadHost> host;
        fs::path hold;  // the download host answers once this marker is gone
        const auto npm_pids = root / "npm.pids";
        if (slow == Slow::Download) {
            // No runtime: step 3 downloads it from a host that holds the archive back.
            packaged_resources();
            const auto archive = testing::build_node_archive(root / "pack", true);
            const auto release = root / "site/dist/v22.22.1";
            write_text(release / install::node_archive_name(), archive);
            hold = release / (install::node_archive_name() + ".hold");
            write_text(hold, "");
            fs::create_directories(root / "host");
            host = std::make_unique<testing::DownloadHost>(root / "site", root / "host");
            setenv("KESTRUN_NODE_DIST_OFFICIAL_URL", host->base().c_str(), 1);
            setenv("KESTRUN_NODE_DIST_CHINA_CDN_URL", "http://127.0.0.1:9", 1);
            setenv("KESTRUN_NODE_DIST_CHINA_ALT_URL", "http://127.0.0.1:9", 1);
            setenv(("KESTRUN_" + install::node_digest_setting(install::node_archive_name())).c_str(),
                   testing::sha256_hex(archive).c_str(), 1);
            setenv("KESTRUN_NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS", "600000", 1);  // only the stop ends the wait
        } else {
            // Step 4's npm starts a child and never ends.
            packaged_resources_and_node();
            write_text(root / "npm-control.json",
                       json{{"ci", {{"hang", true}, {"pidFile", npm_pids.string()}}}}.dump());
        }

        auto starting = std::async(std::launch::async, [&] { return gateway::start_gateway(app, false, std::nullopt); });
        if (slow == Slow::Download) {
            ASSERT_TRUE(host->wait_for_request("/dist/v22.22.1/" + install::node_archive_name()));
        } else {
            for (int i = 0; i < 3000 && slurp(npm_pids).empty(); ++i) std::this_thread::sleep_for(10ms);
            ASSERT_FALSE(slurp(npm_pids).empty()) << debug_log_text();
        }

        auto stopping = std::async(std::launch::async, [] { return stop_gateway_command(); });
        const bool answered = stopping.wait_for(30s) == std::future_status::ready;
        if (slow == Slow::Download) {
            EXPECT_TRUE(fs::exists(hold)) << "the peer is released only now";
            fs::remove(hold);
        }
        ASSERT_TRUE(answered) << "the stop waited for the slow start";
        EXPECT_EQ(stopping.get(), "Gateway stopped");
        ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
        auto started = starting.get();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "Gateway start cancelled");

        EXPECT_NE(debug_log_text().find("[Gateway] Start cancelled: a stop was requested"), std::string::npos);
        EXPECT_EQ(debug_log_text().find("[Gateway] ====== STEP 6/6"), std::string::npos);
        EXPECT_TRUE(records("cli").empty()) << "a gateway was launched";
        EXPECT_FALSE(read_tracked_gateway());
        EXPECT_TRUE(ports_free());
        EXPECT_EQ(read_desired_state(), "stopped");
        if (slow == Slow::Npm) {
            std::istringstream pids(slurp(npm_pids));
            int npm = 0;
            int child = 0;
            ASSERT_TRUE(pids >> npm >> child);
            EXPECT_TRUE(testing::wait_dead(npm));
            EXPECT_TRUE(testing::wait_dead(child));
        } else {
            EXPECT_FALSE(install::is_bundled_node_installed());
            unsetenv("KESTRUN_NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS");
            unsetenv(("KESTRUN_" + install::node_digest_setting(install::node_archive_name())).c_str());
            for (const char* name : {"KESTRUN_NODE_DIST_OFFICIAL_URL", "KESTRUN_NODE_DIST_CHINA_CDN_URL",
                                     "KESTRUN_NODE_DIST_CHINA_ALT_URL"}) {
                unsetenv(name);
            }
        }
    }
}

// A stop recorded while a start waits for the control lock cancels that start too: it
// never gets to launch a gateway after the stop.
TEST_F(StartTest, AStartWaitingBehindAnotherIsCancelledByAStop) {
    make_install_root("--full");
    std::unique_lock control(gateway_control_mutex());  // as a start in progress holds it
    auto waiting = std::async(std::launch::async, [&] { return gateway::start_gateway(app, false, std::nullopt); });
    // The start registers itself before it waits for the lock; the stop then finds it.
    for (int i = 0; i < 3000 && starts_under_way() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(starts_under_way(), 1u);
    record_gateway_stop();
    control.unlock();
    auto started = waiting.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Gateway start cancelled");
    EXPECT_TRUE(records("cli").empty());
    EXPECT_EQ(read_desired_state(), "stopped");
}

TEST_F(StartTest, GatewayThatExitsAtOnceIsToldToTheInterfaceWithItsCode) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto t = gateway_timings();
    t.spawn_check_delay = 1500ms;  // node needs a moment to start and end
    set_gateway_timings(t);
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    setenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN", "3", 1);
    auto started = gateway::start_gateway(watched, std::nullopt, std::nullopt);
    unsetenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_state(*events, "exited")) << debug_log_text();
    const auto seen = status_events(*events);
    ASSERT_EQ(seen.size(), 2u) << debug_log_text();
    EXPECT_EQ(seen[0]["state"], "started");
    EXPECT_EQ(seen[1]["state"], "exited");
    EXPECT_EQ(seen[1]["code"], 3);
    EXPECT_EQ(seen[1]["pid"], seen[0]["pid"]);
    EXPECT_TRUE(seen[1]["lastLines"].is_array());
}

// A text's bytes in hexadecimal, as the fake gateway's byte switches take them.
std::string hex_of(std::string_view text) {
    std::string hex;
    for (const char c : text) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return hex;
}

// What a reader could make of a text: its %XX decoded and its line breaks (with the
// indentation after them) left out, as a secret wrapped or %-encoded is read back.
std::string read_back(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\n' || text[at] == '\r') {
            while (at + 1 < text.size() && (text[at + 1] == ' ' || text[at + 1] == '\t')) ++at;
        } else if (text[at] == '%' && at + 2 < text.size() && kestrun::ascii_is_xdigit(text[at + 1]) &&
                   kestrun::ascii_is_xdigit(text[at + 2])) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16)));
            at += 2;
        } else {
            out.push_back(text[at]);
        }
    }
    return out;
}

// A channel secret the gateway prints wrapped over two lines, and %-encoded in lower- and
// upper-case hex, as it ends: neither the exit's last lines nor the debug log hold any
// eight characters of it, however they are read; the lines stay as many as printed.
TEST_F(StartTest, ASecretPrintedWrappedOrEncodedIsMaskedInTheExitsLastLines) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto t = gateway_timings();
    t.spawn_check_delay = 1500ms;  // node needs a moment to start and end
    set_gateway_timings(t);
    const std::string secret = "gw+Chan/Secret=7q6p5o";
    remember_secret(secret);
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    setenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN", "3", 1);
    setenv("FAKE_GW_CLI_STDERR_GATEWAY_RUN",
           "Error: channel refused key gw+Chan/Sec\n  ret=7q6p5o\nretry with gw%2bChan%2fSecret%3d7q6p5o\n"
           "retry with gw%2BChan%2FSecret%3D7q6p5o\n",
           1);
    auto started = gateway::start_gateway(watched, std::nullopt, std::nullopt);
    unsetenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN");
    unsetenv("FAKE_GW_CLI_STDERR_GATEWAY_RUN");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(wait_for_state(*events, "exited")) << debug_log_text();
    const auto exit = status_events(*events).back();
    std::string lines;
    for (const auto& line : exit["lastLines"]) lines += line.get<std::string>() + "\n";
    const std::vector<std::string> expected = {"Error: channel refused key ********", "  ********",
                                               "retry with ********", "retry with ********"};
    for (const auto& line : expected) EXPECT_NE(lines.find(line + "\n"), std::string::npos) << lines;
    for (const auto& text : {lines, debug_log_text()}) {
        const auto readable = read_back(text);
        for (size_t at = 0; at + 8 <= secret.size(); ++at)
            EXPECT_EQ(readable.find(secret.substr(at, 8)), std::string::npos) << secret.substr(at, 8) << " in\n" << text;
    }
}

// A gateway whose last output is not all text ends: its end tells every line, each byte
// that is not UTF-8 as U+FFFD, nothing else lost; a secret such a byte splits is masked on
// both sides. Each shape is what the gateway printed to its standard error as it ended.
TEST_F(StartTest, ABadByteInAnEndedGatewaysLastOutputCostsOnlyItself) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const std::string secret = "Qm3Vx8Rk2Wt7Lp4Zn9Hb";
    remember_secret(secret);
    const std::string bad = "\uFFFD";
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    struct Case {
        const char* name;
        std::string text;  // printed as text
        std::string hex;   // then these bytes
        std::vector<std::string> expected;
    } cases[] = {
        {"bad bytes after a good line", "[gateway] good line\n", "fffec3", {"[gateway] good line", bad + bad + bad}},
        {"binary bytes inside a line", "[gateway] one\n[gateway] frame ", "ff80c3" + hex_of("\u00e9 end\n"),
         {"[gateway] one", "[gateway] frame " + bad + bad + bad + "\u00e9 end"}},
        {"a bad byte at the very end", "[gateway] ready\n[gateway] bye", "ff", {"[gateway] ready", "[gateway] bye" + bad}},
        {"a character cut off at the end", "[gateway] ready\n[gateway] price 5", "e282",
         {"[gateway] ready", "[gateway] price 5" + bad}},
        {"a good line after a bad one", "[gateway] ", "fe" + hex_of(" bad!\n[gateway] good after\n"),
         {"[gateway] " + bad + " bad!", "[gateway] good after"}},
        {"a secret a bad byte splits", "[gateway] key " + secret.substr(0, 10), "ff" + hex_of(secret.substr(10)) + "0a",
         {"[gateway] key " + std::string(kSecretMask) + bad + std::string(kSecretMask)}},
    };
    size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        fs::remove(gateway::gateway_log_path());  // the log holds this run's output alone
        setenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN", "3", 1);
        setenv("FAKE_GW_CLI_STDERR_GATEWAY_RUN", c.text.c_str(), 1);
        setenv("FAKE_GW_CLI_STDERR_HEX_GATEWAY_RUN", c.hex.c_str(), 1);
        auto started = gateway::start_gateway(watched, std::nullopt, std::nullopt);
        for (const char* name : {"FAKE_GW_CLI_EXIT_GATEWAY_RUN", "FAKE_GW_CLI_STDERR_GATEWAY_RUN",
                                 "FAKE_GW_CLI_STDERR_HEX_GATEWAY_RUN"})
            unsetenv(name);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wait_for_state(*events, "exited", round)) << debug_log_text();
        const auto exit = status_events(*events).back();
        EXPECT_EQ(exit["code"], 3);
        EXPECT_EQ(exit["lastLines"], json(c.expected));
    }
}

// A gateway that ran long enough to write a hundred megabytes ends: its exit tells its last
// lines masked, read from the log's end alone. The log's start is not even text (a byte no
// UTF-8 text holds), which a reading of the whole log refuses; the hundred megabytes are a
// hole in the file (so the test costs no disk) ended by lines of its output. A secret whose start is on the line above the
// lines kept is masked on both: the lines a split secret may span are read too.
TEST_F(StartTest, AnEndedGatewaysLastLinesAreReadFromTheEndOfItsLog) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    const std::string secret = "Lk9vQ2xWz7Rt4Yp8Hn3B";
    remember_secret(secret);
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    ASSERT_TRUE(gateway::start_gateway(watched, std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for_state(*events, "ready")) << debug_log_text();
    const pid_t pid = status_events(*events).front()["pid"].get<pid_t>();

    std::string last;
    for (int i = 0; i < 10; ++i) last += "[gateway] earlier line\n";
    last += "[gateway] key " + secret.substr(0, 15) + "\n[gateway] " + secret.substr(15) + "\n";
    std::vector<std::string> expected = {"[gateway] ********"};
    for (int i = 0; i < 19; ++i) {
        last += fmt::format("[gateway] tick {} {}\n", i, i == 9 ? secret : "ok");
        expected.push_back(fmt::format("[gateway] tick {} {}", i, i == 9 ? "********" : "ok"));
    }
    const int fd = ::open(gateway::gateway_log_path().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    ASSERT_EQ(::write(fd, "\xff\n", 2), 2);
    ASSERT_EQ(::ftruncate(fd, info.st_size + 2 + 100 * 1024 * 1024), 0);
    ASSERT_EQ(::write(fd, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    ::close(fd);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for_state(*events, "exited")) << debug_log_text();
    EXPECT_EQ(status_events(*events).back()["lastLines"], json(expected));
}

// A gateway whose last line is longer than an event may carry ends, and the page is told:
// a progress line of 20 MB, and one of 500 MB without a line feed (holes in the file, so
// the test costs no disk), each followed by the output it ends with. The end's last line is
// that line's end after the cut's mark.
TEST_F(StartTest, AGatewayWhoseLastLineIsLongerThanAnEventIsToldItsEnd) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    struct Case {
        off_t line_bytes;
        std::string end;
    } cases[] = {{20'000'000, " 100%\n"}, {500'000'000, "[gateway] 99%"}};
    size_t round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_bytes);
        ++round;
        ASSERT_TRUE(gateway::start_gateway(watched, std::nullopt, std::nullopt));
        ASSERT_TRUE(wait_for_state(*events, "ready", round)) << debug_log_text();
        const pid_t pid = status_events(*events).back()["pid"].get<pid_t>();
        const int fd = ::open(gateway::gateway_log_path().c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        ASSERT_EQ(::write(fd, "[gateway] progress", 18), 18);
        ASSERT_EQ(::ftruncate(fd, info.st_size + c.line_bytes), 0);
        ASSERT_EQ(::write(fd, c.end.data(), c.end.size()), static_cast<ssize_t>(c.end.size()));
        ::close(fd);

        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(wait_for_state(*events, "exited", round)) << debug_log_text();
        const auto exit = status_events(*events).back();
        EXPECT_EQ(exit["pid"], pid);
        const std::string shown = c.end.substr(0, c.end.find('\n'));
        const auto expected = std::string(kCutLineMark) + std::string(kLogLineKeptBytes - shown.size(), '\0') + shown;
        ASSERT_EQ(exit["lastLines"].size(), 1u);
        EXPECT_TRUE(exit["lastLines"][0] == expected) << exit["lastLines"][0].get<std::string>().size();
    }
}

// A gateway ended by a signal is told with that signal and without a code, at once.
TEST_F(StartTest, AGatewayKilledBySignalIsToldWithTheSignal) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    ASSERT_TRUE(gateway::start_gateway(watched, std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for_state(*events, "ready")) << debug_log_text();
    const pid_t pid = status_events(*events).front()["pid"].get<pid_t>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_for_state(*events, "exited")) << debug_log_text();
    const auto exit = status_events(*events).back();
    EXPECT_EQ(exit["state"], "exited");
    EXPECT_EQ(exit["pid"], pid);
    EXPECT_EQ(exit["code"], nullptr);
    EXPECT_EQ(exit["signal"], SIGKILL);
}

// The supervision's events in the order the interface must see them: a start, then
// "ready" once the gateway answers; after a stop, three auto-restart starts of a gateway
// that exits at once, each told before its launch, and the give-up after the third. Every
// event is numbered one after the other, and a status answer carries the last number.
TEST_F(StartTest, StatusEventsComeInOrderFromStartToReadyAndFromExitsToTheGiveUp) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    make_install_root("--full");
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};

    ASSERT_TRUE(gateway::start_gateway(watched, std::nullopt, std::nullopt));
    ASSERT_TRUE(wait_for_state(*events, "ready")) << debug_log_text();
    auto seen = status_events(*events);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["state"], "started");
    EXPECT_EQ(seen[1]["pid"], seen[0]["pid"]);
    const auto status = get_gateway_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["seq"], seen[1]["seq"]);
    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    ASSERT_TRUE(wait_for_state(*events, "stopped")) << debug_log_text();

    setenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN", "3", 1);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        auto started = gateway::start_gateway(watched, std::nullopt, std::nullopt, attempt);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(wait_for_state(*events, "exited", attempt)) << debug_log_text();
    }
    unsetenv("FAKE_GW_CLI_EXIT_GATEWAY_RUN");
    ASSERT_TRUE(wait_for_state(*events, "gave-up")) << debug_log_text();

    seen = status_events(*events);
    std::vector<std::string> states;
    for (const auto& event : seen) states.push_back(event["state"].get<std::string>());
    EXPECT_EQ(states, (std::vector<std::string>{"started", "ready", "stopped", "restarting", "started", "exited",
                                                "restarting", "started", "exited", "restarting", "started", "exited",
                                                "gave-up"}));
    for (size_t i = 0; i < seen.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(seen[i]["seq"].get<uint64_t>(), seen[i - 1]["seq"].get<uint64_t>() + 1) << i;
        }
        if (seen[i]["state"] == "restarting") {
            EXPECT_EQ(seen[i]["attempt"], (i - 3) / 3 + 1);
            EXPECT_EQ(seen[i]["limit"], 3);
        }
        if (seen[i]["state"] == "exited") {
            EXPECT_EQ(seen[i]["code"], 3);
        }
    }
    EXPECT_EQ(seen.back()["attempts"], 3);
    EXPECT_EQ(seen.back()["error"], "Gateway exited (code 3)");
}

// The give-up of a third start that fails before anything is launched carries its error.
TEST_F(StartTest, TheThirdRestartAttemptThatFailsGivesUpWithItsError) {
    auto events = std::make_shared<RecordingEmitter>();
    App watched{events};
    write_desired_state("running");
    auto started = gateway::start_gateway(watched, std::nullopt, std::nullopt, 3);
    ASSERT_FALSE(started);
    std::vector<std::string> texts;
    for (const auto& [name, payload] : events->texts())
        if (name == "gateway-status") texts.push_back(payload.substr(0, payload.find(",\"seq\"")));
    EXPECT_EQ(texts, (std::vector<std::string>{R"({"state":"restarting","attempt":3,"limit":3)",
                                               R"({"state":"gave-up","attempts":3,"error":")" + started.error() + "\""}));
}

TEST_F(StartTest, FailedRestartAnswersTheStartErrorAndStaysRunning) {
    write_desired_state("running");
    auto restarted = restart_gateway(app, std::nullopt);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "Drumvale 未安装。请重新安装 Panel 或手动安装 Drumvale。");
    EXPECT_EQ(read_desired_state(), "running");
}

TEST_F(StartTest, SandboxWithoutItsServicesFails) {
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    auto started = gateway::start_gateway(app, std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Failed to start sandbox VM: Sandbox services are not available");
    EXPECT_NE(debug_log_text().find("[Gateway] Sandbox mode — starting QEMU VM"), std::string::npos);
}

// Sandbox services that report a started machine and do nothing else.
struct StartedMachine : SandboxServices {
    Result<std::vector<ContainerInfo>> list_gateway_containers() override { return std::vector<ContainerInfo>{}; }
    VmStatus vm_status() override { return {}; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override {
        VmStatus vm;
        vm.running = true;
        vm.pid = 4242;
        vm.accel = "kvm";
        return vm;
    }
    void stop_vm() override {}
};

TEST_F(StartTest, SandboxStartWaitsForTheForwardedPort) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    set_sandbox_services(std::make_shared<StartedMachine>());
    auto t = gateway_timings();
    t.sandbox_wait = 300ms;
    t.sandbox_connect = 50ms;
    t.sandbox_pause = 20ms;
    set_gateway_timings(t);

    write_desired_state("stopped");
    auto never = gateway::start_gateway(app, std::nullopt, std::nullopt);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "Sandbox gateway port 18789 not ready after 0s");
    EXPECT_EQ(read_desired_state(), "stopped");
    EXPECT_NE(debug_log_text().find("[Gateway] QEMU VM started, PID=Some(4242), accel=Kvm, waiting up to 0s for gateway port..."),
              std::string::npos);

    // This process listens on the forwarded port (the stop leaves its caller alone).
    const int fd = listen_on_gateway_port();
    ASSERT_GE(fd, 0);
    auto opened = gateway::start_gateway(app, std::nullopt, std::nullopt);
    ::close(fd);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, "Sandbox gateway started");
    EXPECT_EQ(read_desired_state(), "running");
}

TEST_F(StartTest, GatewayLogIsTrimmedToItsLastWholeLines) {
    const auto log = root / "gw.log";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {std::string(102400, 'a'), std::string(102400, 'a')},
        {std::string(20481, 'a') + "\n" + std::string(81919, 'b'), "--- truncated ---\n" + std::string(81919, 'b')},
        {std::string(20000, 'a') + "\n" + std::string(90000, 'b') + "\nend\n", "--- truncated ---\nend\n"},
        {std::string(102401, 'c'), "--- truncated ---\n" + std::string(81920, 'c')},
    };
    for (const auto& c : cases) {
        write_text(log, c.text);
        trim_gateway_log(log);
        const auto after = slurp(log);
        EXPECT_EQ(after.size(), c.expected.size());
        EXPECT_TRUE(after == c.expected);
    }
    // However long the log has grown (a hole of 100 MB here), only the end kept is read.
    const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100'000'000), 0);
    ASSERT_EQ(::pwrite(fd, "\nend\n", 5, 100'000'000), 5);
    ::close(fd);
    const uint64_t before = platform::bytes_read_on_this_thread();
    trim_gateway_log(log);
    EXPECT_LE(platform::bytes_read_on_this_thread() - before, 81920u);
    EXPECT_EQ(slurp(log), "--- truncated ---\nend\n");
}

// Through the page's loopback transport: a start, then a streamed chat whose events reach
// the page's event stream.
TEST_F(StartTest, StartThenStreamedChatThroughTheLoopbackTransport) {
    if (!ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    packaged_resources_and_node();
    auto panel_owner = std::make_unique<testing::LoopbackPanel>();
    auto& panel = *panel_owner;

    std::mutex mutex;
    std::string stream_text;
    std::atomic<bool> stop_reading{false};
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", panel.port());
        client.set_read_timeout(30);
        client.Get("/__bridge/events?key=" + panel.key(), [&](const char* data, size_t n) {
            std::lock_guard lock(mutex);
            stream_text.append(data, n);
            return !stop_reading.load();
        });
    });
    auto invoke = [&](const std::string& cmd, const json& args) { return panel.invoke(cmd, args); };

    const auto started = invoke("start_gateway", {{"foreground", false}});
    EXPECT_EQ(started, json({{"ok", true}, {"value", "Gateway starting..."}})) << started.dump();
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        up = check_gateway_ready(kGatewayPort).value_or(false);
        if (!up) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(up) << slurp(gateway_log_path());
    const auto reply = invoke("send_to_gateway_stream",
                              {{"port", kGatewayPort}, {"messages", R"([{"role":"user","content":"hi"}])"}, {"messageId", "m1"}});
    // The text comes as events only; the answer does not repeat it.
    EXPECT_EQ(reply["value"], json({{"success", true}, {"response", nullptr}, {"error", nullptr}})) << reply.dump();
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mutex);
            if (stream_text.find("\"done\":true") != std::string::npos) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop_reading = true;
    {
        std::lock_guard lock(mutex);
        EXPECT_NE(stream_text.find("event: gateway-stream-chunk"), std::string::npos) << stream_text;
        EXPECT_NE(stream_text.find(R"({"message_id":"m1","chunk":"Echo: hi","done":false,"error":null})"),
                  std::string::npos)
            << stream_text;
        EXPECT_NE(stream_text.find(R"({"message_id":"m1","chunk":"","done":true,"error":null})"), std::string::npos)
            << stream_text;
    }
    // The token the ensure pass created authorised the chat without appearing in any log line.
    EXPECT_FALSE(records("http").empty());
    panel_owner.reset();  // ends the event stream the reader holds
    reader.join();
}

}  // namespace
}  // namespace kestrun::gateway
