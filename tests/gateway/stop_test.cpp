/*
 * Exercises stopping the gateway against real child processes, loopback ports and files rather
 * than a simulated process layer. The fixture-based cases set up a process, lock files or a
 * tracking record, call stop_gateway or the lower-level stop_gateway_processes, then compare what
 * is left: process, lock directory, desired state and debug log. Both gateway ports are fixed and
 * shared with the rest of the machine, so cases that need them skip when they are taken. Two table
 * tests check format_elapsed and runs_gateway on plain values, without starting anything.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "base/text_format.h"
#include "gateway/desired_state.h"
#include "gateway/gateway_process.h"
#include "gateway/run_mode.h"
#include "gateway/stop.h"
#include "gateway_fixture.h"
#include "platform/port_owners.h"
#include "platform/proc_scan.h"
#include "support/recording_emitter.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

using testing::process_alive;
using testing::wait_dead;

TEST(FormatElapsed, LargestUnitAtLeastOneWithoutTrailingZeros) {
    using std::chrono::nanoseconds;
    // Seconds are the largest unit, so 61'000'000'001 ns stays in seconds and keeps all nine
    // decimals. 1'500'000 ns is below a second but at least a millisecond, which gives 1.5 with
    // the trailing zeros dropped. Zero reaches no larger unit and prints as "0ns".
    struct Case {
        long long ns;
        std::string text;
    } cases[] = {
        {2'310'400'000, "2.3104s"}, {1'000'000'000, "1s"}, {850'000'000, "850ms"},
        {1'500'000, "1.5ms"},       {12'500, "12.5µs"},    {40, "40ns"},
        {0, "0ns"},                 {61'000'000'001, "61.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
}

class StopTest : public testing::GatewayTest {
protected:
    // Both ports must be silent. The answer holds only for the moment of the probe: another
    // program can still take a port before the fake gateway binds it, which is why callers also
    // skip when start_gateway returns nothing.
    bool gateway_ports_free() {
        return !platform::loopback_port_answers(kGatewayPort, std::chrono::milliseconds(200)) &&
               !platform::loopback_port_answers(kGatewaySecondPort, std::chrono::milliseconds(200));
    }
    // Creating an existing directory is not an error, so this can be called repeatedly, also after
    // a stop, when the directory is listed.
    fs::path lock_dir() {
        fs::create_directories(gateway_lock_dir());
        return gateway_lock_dir();
    }
};

TEST_F(StopTest, StopKillsTheListenersOfBothPortsAndRemovesLockFiles) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    // A gateway the panel did not launch: known by its command line (the installed entry).
    make_install_root();
    // Set before start_gateway so that the child's command line names the installed entry; that
    // path is what lets the stop recognise a process with no tracking record.
    gateway_entry = install_root() / "drumvale/dist/index.js";
    auto gateway = start_gateway(kGatewayPort, {{"FAKE_GW_SECOND_PORT", std::to_string(kGatewaySecondPort)},
                                                {"FAKE_GW_LOCK_DIR", lock_dir().string()}});
    if (!gateway) GTEST_SKIP() << "the gateway ports are taken";
    const platform::ProcessId pid = gateway->child.pid();
    // Only names that both start with "gateway" and end in ".lock" are to go: "gateway.lock" and
    // "gateway.5f3a.lock". "gateway.lock.old" fails on its ending and "other.lock" on its start,
    // so these two must survive.
    for (const char* name : {"gateway.lock", "gateway.lock.old", "other.lock", "gateway.5f3a.lock"}) {
        write_text(lock_dir() / name, "{}");
    }
    fs::create_directories(home() / ".drumvale/.panel-run-mode");  // unreadable: counts as native

    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    EXPECT_TRUE(wait_dead(pid));
    EXPECT_FALSE(platform::loopback_port_answers(kGatewayPort, std::chrono::milliseconds(200)));
    EXPECT_EQ(read_desired_state(), "stopped");

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(lock_dir())) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gateway.lock.old", "other.lock"}));

    const auto log = debug_log_text();
    // Each text is searched for on its own, so the order of the log lines is not checked. The
    // "complete in" entry stops before the duration, which differs from run to run.
    for (const auto& line :
         {std::string("[StopGateway] Checking port 18789 via /proc/net/tcp and tcp6"),
          fmt::format("[StopGateway] Killing PID {} on port 18789 (with its process group)", pid),
          fmt::format("[StopGateway] SIGKILL PID {}: killed with its process group", pid),
          std::string("[StopGateway] Checking port 18791 via /proc/net/tcp and tcp6"),
          std::string("[StopGateway] Port 18789 confirmed free after SIGKILL ✓"),
          std::string("[StopGateway] Waiting 1s for file handles to release..."),
          std::string("[StopGateway] Cleaning up lock files..."), std::string("[StopGateway] All cleanup complete in "),
          std::string("[DesiredState] Written: stopped")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("No process found"), std::string::npos);
    EXPECT_EQ(log.find("taskkill"), std::string::npos);
    EXPECT_EQ(log.find("netstat"), std::string::npos);
}

TEST_F(StopTest, NothingListeningStillWaitsAndCleansUp) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    write_text(lock_dir() / "gateway.lock", "{}");
    // This raw pointer is valid only while app.events holds the recorder: the local shared_ptr
    // ends with the block below, leaving app to keep it alive.
    RecordingEmitter* events = nullptr;
    App app;
    {
        auto emitter = std::make_shared<RecordingEmitter>();
        events = emitter.get();
        app.events = emitter;
    }
    stop_gateway_processes(&app);
    EXPECT_FALSE(fs::exists(lock_dir() / "gateway.lock"));
    const auto log = debug_log_text();
    EXPECT_NE(log.find("[StopGateway] No process found on gateway ports"), std::string::npos);
    EXPECT_EQ(log.find("confirmed free"), std::string::npos);  // no probe without a kill
    EXPECT_NE(log.find("[StopGateway] All cleanup complete in "), std::string::npos);
    // With an application handle every line is also a "backend-log" event of the gateway.
    auto all = events->events();
    ASSERT_FALSE(all.empty());
    // The first event must be the first log line, and the whole object is compared, so an extra or
    // missing field fails too.
    EXPECT_EQ(all.front().first, "backend-log");
    EXPECT_EQ(all.front().second, (json{{"level", "info"}, {"category", "Gateway"},
                                        {"message", "[StopGateway] Checking port 18789 via /proc/net/tcp and tcp6"}}));
}

TEST(GatewayProcess, CommandLinesThatRunTheGateway) {
    const GatewayPrograms installed{"/data/Kestrun/drumvale/dist/index.js", "/data/Kestrun/bin/drumvale"};
    // A line naming the installed entry or launcher counts whatever its subcommand, and
    // "drumvale/./dist" shows that paths are normalised before comparing. A drumvale from
    // elsewhere counts only with "gateway run". The word must be the program or script itself:
    // "drumvale-helper", or "drumvale" as a trailing argument, does not match.
    struct Case {
        std::vector<std::string> line;
        bool gateway;
    } cases[] = {
        // The panel's direct launch, and the installed launcher (an sh script).
        {{"/data/Kestrun/node/bin/node", "--max-old-space-size=3072", "--unhandled-rejections=warn",
          "/data/Kestrun/drumvale/dist/index.js", "gateway", "run", "--force"},
         true},
        {{"/bin/sh", "/data/Kestrun/bin/drumvale", "gateway", "run", "--force"}, true},
        {{"node", "/data/Kestrun/drumvale/./dist/index.js", "channels", "logs"}, true},
        // A drumvale of another install, running the gateway.
        {{"node", "/usr/local/bin/drumvale", "gateway", "run"}, true},
        {{"node", "/opt/npm/lib/node_modules/drumvale/dist/index.js", "gateway", "run", "--port", "18789"}, true},
        // Anything else: other programs, and a foreign drumvale not running the gateway.
        {{"python3", "-m", "http.server", "18789"}, false},
        {{"node", "/home/u/app/dist/index.js", "gateway", "run"}, false},
        {{"node", "/usr/local/bin/drumvale", "channels", "logs"}, false},
        {{"/usr/bin/drumvale-helper", "gateway", "run"}, false},
        {{"gateway", "run", "drumvale"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& word : c.line) shown += word + " ";
        EXPECT_EQ(runs_gateway(c.line, installed), c.gateway) << shown;
    }
}

// The launched gateway is recorded as one run of a process: an id that now names another
// process (same id, another start) is never killed for it.
TEST_F(StopTest, RecordedGatewayIsKilledOnlyWhileItIsTheSameRun) {
    struct Case {
        const char* name;
        long long tick_shift;  // added to the process's real start
        bool killed;
    } cases[] = {{"the recorded run", 0, true}, {"the id reused by another program", 1, false}};
    for (const auto& c : cases) {
        // Nothing in this command line looks like a gateway, so only the tracking record can lead
        // the stop to this process.
        platform::Command sleeper;
        sleeper.program = testing::fake_program("fake_panel").string();
        sleeper.args = {"--sleep"};
        auto child = platform::spawn(sleeper);
        ASSERT_TRUE(child) << child.error();
        const auto pid = child->pid();
        ASSERT_TRUE(track_gateway(pid));
        auto tracked = read_tracked_gateway();
        ASSERT_TRUE(tracked);
        EXPECT_EQ(tracked->run.pid, pid);
        json record = json::parse(slurp(tracked_gateway_path()));
        // Moving the recorded start by a single tick imitates a reused id without waiting for the
        // system to hand one out again.
        record["start_ticks"] = record["start_ticks"].get<unsigned long long>() + c.tick_shift;
        write_text(tracked_gateway_path(), record.dump());

        stop_gateway_processes(nullptr);
        if (c.killed) {
            EXPECT_TRUE(wait_dead(pid)) << c.name;
        } else {
            EXPECT_TRUE(process_alive(pid)) << c.name;
        }
        // The record goes in both cases, so a stale one is not left for a later stop.
        EXPECT_FALSE(fs::exists(tracked_gateway_path())) << c.name;
        // The space after the id keeps PID 12 from matching a line about PID 123.
        const bool logged =
            debug_log_text().find(fmt::format("[StopGateway] Killing launched gateway PID {} ", pid)) != std::string::npos;
        EXPECT_EQ(logged, c.killed) << c.name;
        // The spared process is still running, so the test has to end it.
        if (!c.killed) child->kill_tree();
    }
}

class RecordingSandbox : public SandboxServices {
public:
    Result<std::vector<ContainerInfo>> list_gateway_containers() override { return std::vector<ContainerInfo>{}; }
    VmStatus vm_status() override { return {}; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override { return vm_status(); }
    void stop_vm() override {
        ++stops;
        // Sampled during the call, because after stop_gateway returns the state reads "stopped"
        // whichever step came first.
        desired_at_stop = read_desired_state();
    }
    int stops = 0;
    std::string desired_at_stop;
};

TEST_F(StopTest, SandboxModeStopsTheMachineAndLeavesThePorts) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    auto sandbox = std::make_shared<RecordingSandbox>();
    set_sandbox_services(sandbox);
    // Asserted, since without the sandbox mode the stop would go for the ports and the process
    // started below.
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    auto gateway = start_gateway(kGatewayPort);
    if (!gateway) GTEST_SKIP() << "the gateway ports are taken";

    // Starting from "running" proves that the "stopped" seen in stop_vm was written by this stop
    // and not left from before.
    write_desired_state("running");
    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    EXPECT_EQ(sandbox->stops, 1);
    // The auto-restart must not see a stopped gateway that should still run.
    EXPECT_EQ(sandbox->desired_at_stop, "stopped");
    EXPECT_TRUE(process_alive(gateway->child.pid()));
    EXPECT_EQ(read_desired_state(), "stopped");
    // Port and lock cleanup logs under this tag, so its absence shows that path was not entered.
    EXPECT_EQ(debug_log_text().find("[StopGateway]"), std::string::npos);
}

}  // namespace
}  // namespace kestrun::gateway
