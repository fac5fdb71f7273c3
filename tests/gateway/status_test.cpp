/*
 * Checks the status answer and the readiness check against real processes on loopback ports, with
 * container and machine data scripted in memory. Most tests lay out a configuration, a run mode or
 * a process in the fixture's scratch folders, call get_gateway_status, and compare its JSON and
 * sometimes the debug log. The gateway port is fixed and shared with the whole machine, so tests
 * that depend on it skip when something already answers there, and loops free it before their next
 * round. Sandbox data counts only after a test hands its ScriptedSandbox to set_sandbox_services.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "gateway/gateway_process.h"
#include "gateway/probes.h"
#include "gateway/run_mode.h"
#include "gateway/status.h"
#include "gateway/stop.h"
#include "gateway_fixture.h"
#include "platform/port_owners.h"

namespace kestrun::gateway {
namespace {

using testing::fake_gateway_dir;
using testing::write_text;

// The cases sit on both sides of the unit borders: 59 and 60, 3599 and 3600. From one hour on the
// seconds are dropped: 3725 is 3600 + 2 * 60 + 5 and reads "1h 2m". Hours don't roll over into
// days, so 86400 is "24h 0m".
TEST(FormatUptime, SecondsMinutesHours) {
    struct Case {
        uint64_t seconds;
        std::string text;
    } cases[] = {{0, "0s"},         {59, "59s"},         {60, "1m 0s"},       {3599, "59m 59s"},
                 {3600, "1h 0m"},   {3725, "1h 2m"},     {86400, "24h 0m"}};
    for (const auto& c : cases) EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

// Answers the sandbox calls from its public fields, which a test sets before asking for a status.
// Nothing here locks them, so don't change a field while a listing may still be running. Starting
// or stopping the machine leaves the scripted state as it is.
class ScriptedSandbox : public SandboxServices {
public:
    Result<std::vector<ContainerInfo>> list_gateway_containers() override {
        // The delay comes before the containers are read, so a slow listing still ends in a good
        // answer, only too late. That lets a test tell a timeout from a failed listing.
        if (listing_delay.count() > 0) std::this_thread::sleep_for(listing_delay);
        return containers;
    }
    VmStatus vm_status() override { return vm; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override { return vm_status(); }
    void stop_vm() override {}
    std::vector<ContainerInfo> containers;
    std::chrono::milliseconds listing_delay{0};
    VmStatus vm;
};

class StatusTest : public testing::GatewayTest {
protected:
    // The base fixture is set up first, so the timings read here are the ones it leaves. Only
    // port_identity is changed and the other limits stay as they were.
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway_timings();
        t.port_identity = std::chrono::milliseconds(1000);  // a listener that says nothing
        set_gateway_timings(t);
    }

    // Free means that nothing answered on loopback within 200 ms; the port is not bound to find
    // out.
    bool port_free() { return !platform::loopback_port_answers(kGatewayPort, std::chrono::milliseconds(200)); }

    // Waits up to two seconds for the gateway port to be free again.
    bool wait_port_free() {
        // The pauses add up to 100 * 20 ms, and the time the probes take comes on top.
        for (int i = 0; i < 100; ++i) {
            if (port_free()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A program that is no gateway listening on the gateway port; `mode` as fake_listener
    // takes it. Nothing when it did not listen.
    std::optional<platform::Child> start_listener(const std::string& mode) {
        // The file carries the mode in its name, so one left by an earlier mode under the same
        // root can't pass for this listener's sign of being ready.
        const auto ready = root / ("listening-" + mode);
        platform::Command command;
        command.program = testing::fake_program("fake_listener").string();
        command.args = {ready.string(), std::to_string(kGatewayPort), mode};
        auto listener = platform::spawn(command);
        if (!listener) return std::nullopt;
        // Polls for up to 500 * 10 ms, five seconds, until the ready file has content. A file that
        // exists but is still empty doesn't count.
        for (int i = 0; i < 500 && testing::slurp(ready).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop ends the same way on success and on timeout, so the file is read once more to
        // tell them apart. On timeout the child is killed here, because the caller gets no handle
        // to do it with.
        if (testing::slurp(ready).empty()) {
            listener->kill_tree();
            return std::nullopt;
        }
        // The caller owns the running child from here on and has to kill it before the port can be
        // used again.
        return std::move(*listener);
    }

    std::shared_ptr<ScriptedSandbox> sandbox = std::make_shared<ScriptedSandbox>();
};

// The answer without its place in the event sequence, which every answer carries last.
std::string without_seq(ordered_json status) {
    // The number depends on how many events the process has sent, so it can't be part of a fixed
    // expected text. If the key were missing, this lookup would add it as null and the type check
    // would fail.
    EXPECT_TRUE(status["seq"].is_number_unsigned()) << status.dump();
    // ordered_json keeps the order of insertion, so the last entry is the one the answer wrote
    // last.
    EXPECT_EQ(std::prev(status.end()).key(), "seq");
    status.erase("seq");
    return status.dump();
}

TEST_F(StatusTest, NativeDeadGatewayHasEveryKeyInOrder) {
    // Without this check a foreign listener would change port_listening and port_taken, and the
    // test would fail for a reason outside the code.
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    ::testing::internal::CaptureStderr();
    auto status = get_gateway_status();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(without_seq(status),
              R"({"running":false,"native_running":false,"pid":null,"port":null,"mode":null,"uptime":null,)"
              R"("channels_connected":0,"channels_total":0,"version":null,"daemon_installed":false,)"
              R"("run_mode":"native","container_count":0,"containers_running":0,"port_taken":null,"gateway_package":"missing"})");
    // The status read's lines go to the debug log, never to the terminal.
    EXPECT_EQ(err.find("[StatusCheck]"), std::string::npos) << err;
    // The pattern runs from the bracket that closes the line's prefix to the newline, so the
    // message has to match whole, not as part of a longer one.
    EXPECT_NE(debug_log_text().find("] [StatusCheck] port_listening=false\n"), std::string::npos) << debug_log_text();
    EXPECT_EQ(check_drumvale_status(), "Gateway: not running");
    EXPECT_FALSE(is_gateway_port_alive());
}

TEST_F(StatusTest, NativeRunningGatewayReportsTheConfiguredVersion) {
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    write_text(home() / ".drumvale/drumvale.json", R"({"version":"2026.1.5","gateway":{"mode":"local"}})");
    // The port may be taken between the check above and this start, so a failed start skips too.
    auto gateway = start_gateway(kGatewayPort);
    if (!gateway) GTEST_SKIP() << "port 18789 is taken";

    ::testing::internal::CaptureStderr();
    auto status = get_gateway_status();
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(without_seq(status),
              R"({"running":true,"native_running":true,"pid":null,"port":18789,"mode":"native","uptime":null,)"
              R"("channels_connected":0,"channels_total":0,"version":"2026.1.5","daemon_installed":false,)"
              R"("run_mode":"native","container_count":0,"containers_running":0,"port_taken":null,"gateway_package":"missing"})");
    EXPECT_EQ(err.find("[StatusCheck]"), std::string::npos) << err;
    const auto log = debug_log_text();
    const auto listening = log.find("] [StatusCheck] port_listening=true\n");
    ASSERT_NE(listening, std::string::npos) << log;
    // The search begins at the previous match, which also proves the order of the two lines.
    EXPECT_NE(log.find("] [StatusCheck] Port listening, using HTTP + config for status (no subprocess)\n", listening),
              std::string::npos)
        << log;
    EXPECT_EQ(check_drumvale_status(), "Gateway: running\nPort: 18789");
    EXPECT_TRUE(is_gateway_port_alive());

    // A version that is not a string is reported as null. The file is rewritten while the gateway
    // keeps running, so this also shows that the version is read anew for a status and not kept
    // from the first one.
    write_text(home() / ".drumvale/drumvale.json", R"({"version":5})");
    EXPECT_EQ(get_gateway_status()["version"], nullptr);
}

// A port that accepts connections is no gateway by that alone: a program that is none
// (one answering HTTP with 404, one closing at once, one saying nothing) leaves the
// status offline, and the status names it.
TEST_F(StatusTest, AnotherProgramOnThePortIsOfflineAndNamed) {
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    for (const std::string mode : {"http404", "close", "silent"}) {
        SCOPED_TRACE(mode);
        auto listener = start_listener(mode);
        ASSERT_TRUE(listener) << "the listener did not start";
        ::testing::internal::CaptureStderr();
        auto status = get_gateway_status();
        const auto err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status["running"], false);
        EXPECT_EQ(status["native_running"], false);
        EXPECT_EQ(status["port"], nullptr);
        EXPECT_EQ(status["mode"], nullptr);
        EXPECT_EQ(status["version"], nullptr);
        // Comparing the dumped text pins the order of the keys as well as their values.
        EXPECT_EQ(status["port_taken"].dump(), fmt::format(R"({{"pid":{},"name":"fake_listener"}})", listener->pid()));
        EXPECT_EQ(err.find("[StatusCheck]"), std::string::npos) << err;
        const auto log = debug_log_text();
        EXPECT_NE(log.find("] [StatusCheck] port_listening=true\n"), std::string::npos) << log;
        // The log may still hold lines from earlier rounds; the PID ties this one to the current
        // listener.
        const auto held = fmt::format("] [StatusCheck] Port 18789 is held by PID {} (fake_listener), which is not a "
                                      "gateway\n",
                                      listener->pid());
        EXPECT_NE(log.find(held), std::string::npos) << log;
        // The next mode listens on the same port, so the loop goes on only once this listener no
        // longer answers.
        listener->kill_tree();
        ASSERT_TRUE(wait_port_free());
    }
}

// A gateway is told by its model list, 2xx or 401 (one that holds another token), asked
// without any credentials: whatever answers is not known to be a gateway yet. The
// gateway the panel recorded is its own and is not asked at all.
TEST_F(StatusTest, AGatewayOnThePortIsOnlineWhoeverStartedIt) {
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    write_text(home() / ".drumvale/drumvale.json", R"({"gateway":{"auth":{"token":"panel-token"}}})");
    struct Case {
        std::string name;
        std::string models_status;
        bool recorded;
        bool online;
        bool asked;
    } cases[] = {
        {"started by hand with the panel's token", "200", false, true, true},
        {"holding another token", "401", false, true, true},
        {"answering no model list, recorded as the panel's own", "404", true, true, false},
        {"answering no model list, not the panel's", "404", false, false, true},
    };
    // Online follows from being recorded or from a 200 or 401; asked is simply the opposite of
    // recorded. So 404 appears twice: recorded it is online with no request made, unrecorded it is
    // offline after one request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A record left from an earlier round would make this gateway count as the panel's own,
        // and it would not be asked.
        fs::remove(record());
        auto gateway = start_gateway(kGatewayPort, {{"FAKE_GW_MODELS_STATUS", c.models_status}});
        ASSERT_TRUE(gateway) << "port 18789 is taken";
        if (c.recorded) {
            ASSERT_TRUE(track_gateway(gateway->child.pid()));
        }
        auto status = get_gateway_status();
        EXPECT_EQ(status["running"], c.online);
        EXPECT_EQ(status["native_running"], c.online);
        // Both branches are wrapped in json because the conditional operator needs a common type
        // for the number and the null.
        EXPECT_EQ(status["port"], c.online ? json(kGatewayPort) : json(nullptr));
        if (c.online) {
            EXPECT_EQ(status["port_taken"], nullptr);
        } else {
            // The expected name is read from the process itself. For a script, this link points to
            // its interpreter and not to the script, so a fixed name would depend on the machine.
            const auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", gateway->child.pid())).filename().string();
            EXPECT_EQ(status["port_taken"].dump(),
                      fmt::format(R"({{"pid":{},"name":"{}"}})", gateway->child.pid(), exe));
        }
        const auto asked = records("http");
        // The count is exact, so the records must hold this round's requests only, and a second
        // request by the status would fail here.
        ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(asked[0]["path"], "/v1/models");
            EXPECT_FALSE(asked[0]["headers"].contains("authorization")) << "no token to a program not known yet";
        }
        forget_tracked_gateway();
        gateway->child.kill_tree();
        ASSERT_TRUE(wait_port_free());
    }
}

TEST_F(StatusTest, ContainerModeCountsContainersWithinTheLimit) {
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    set_sandbox_services(sandbox);
    ASSERT_TRUE(write_run_mode(RunMode::Container));
    // One container runs and one has exited, so the count is 2 and the running figure 1. One
    // running container is enough for "running" to be true with no native gateway. The port stays
    // 18789, not the container's 18790, and "mode" says "native" while "run_mode" says
    // "container".
    sandbox->containers = {{"a", "gw-1", "running", "", 18790}, {"b", "gw-2", "exited", "", std::nullopt}};
    auto status = get_gateway_status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["native_running"], false);
    EXPECT_EQ(status["port"], 18789);
    EXPECT_EQ(status["mode"], "native");
    EXPECT_EQ(status["run_mode"], "container");
    EXPECT_EQ(status["container_count"], 2);
    EXPECT_EQ(status["containers_running"], 1);

    sandbox->listing_delay = std::chrono::milliseconds(4000);  // beyond the 300 ms limit of the test
    const auto started = std::chrono::steady_clock::now();
    status = get_gateway_status();
    // The listing sleeps 4000 ms, so an answer in under 3500 ms can't have waited for it. The
    // bound is far above the limit to leave room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    // A listing that runs out of time counts as no containers, although both are still scripted.
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["container_count"], 0);
    EXPECT_EQ(status["containers_running"], 0);
}

TEST_F(StatusTest, SandboxModeTakesPidAndUptimeFromTheMachine) {
    if (!port_free()) GTEST_SKIP() << "another program holds port 18789";
    set_sandbox_services(sandbox);
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    // The uptime of 3725 seconds comes out as "1h 2m". Nothing answers on the port, so "running"
    // is false and "port" null even though the machine is up and names 18789; the machine itself
    // shows in the pid and as the 1 in "containers_running".
    sandbox->vm = VmStatus{true, 4321, 18789, "kvm", 3725};
    EXPECT_EQ(without_seq(get_gateway_status()),
              R"({"running":false,"native_running":false,"pid":4321,"port":null,"mode":"sandbox","uptime":"1h 2m",)"
              R"("channels_connected":0,"channels_total":0,"version":null,"daemon_installed":false,)"
              R"("run_mode":"sandbox","container_count":0,"containers_running":1,"port_taken":null,"gateway_package":null})");

    // The default services: no machine.
    set_sandbox_services(nullptr);
    // The run mode is still Sandbox on disk, so "mode" stays "sandbox" while the figures taken
    // from the machine fall back to null and 0.
    auto status = get_gateway_status();
    EXPECT_EQ(status["pid"], nullptr);
    EXPECT_EQ(status["uptime"], nullptr);
    EXPECT_EQ(status["containers_running"], 0);
    EXPECT_EQ(status["mode"], "sandbox");
}

// Where a start would find the gateway. A panel built without the gateway package, with no
// Drumvale installed, says "missing": the page explains its failed start by it.
TEST_F(StatusTest, TellsWhereAStartFindsTheGateway) {
    const fs::path resources = root / "resources";
    const fs::path install_root = data_home() / "Kestrun";
    const fs::path search = root / "search-path";
    // Kept because the loop replaces PATH for the whole process; the fallback serves an
    // environment that has none.
    const std::string saved_path = platform::env("PATH").value_or("/usr/bin:/bin");
    setenv("KESTRUN_RESOURCE_DIR", resources.c_str(), 1);
    const auto sh = [](const std::string& line) { return std::system((line + " >/dev/null").c_str()) == 0; };
    struct Case {
        const char* what;
        std::function<void()> lay_out;
        RunMode mode;
        json expected;
    } cases[] = {
        {"nothing: a build without the gateway package", [] {}, RunMode::Native, "missing"},
        {"the packaged resources carry it",
         [&] { ASSERT_TRUE(sh("sh " + (fake_gateway_dir() / "../packaged-resources/make-packaged-resources").string() +
                              " " + resources.string())); },
         RunMode::Native, "packaged"},
        {"a manifest without the package", [&] { write_text(resources / "manifest.json", "{}"); }, RunMode::Native,
         "missing"},
        {"the installed gateway",
         [&] { ASSERT_TRUE(sh("sh " + (fake_gateway_dir() / "make-install-root").string() + " " + install_root.string())); },
         RunMode::Native, "installed"},
        {"the runtime and the entry script without the launcher",
         [&] {
             ASSERT_TRUE(sh("sh " + (fake_gateway_dir() / "make-install-root").string() + " " + install_root.string()));
             // Only the launcher goes, and the answer is still "installed": the runtime and the
             // entry script are enough.
             fs::remove(install_root / "bin/drumvale");
         },
         RunMode::Container, "installed"},
        {"a drumvale on the search path",
         [&] {
             fs::create_directories(search);
             fs::create_symlink(fake_gateway_dir() / "drumvale", search / "drumvale");
         },
         RunMode::Native, "installed"},
        {"Safe Mode runs its own", [] {}, RunMode::Sandbox, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All three places are emptied, so that what one case laid out can't answer for the next.
        for (const auto& folder : {resources, install_root, search}) fs::remove_all(folder);
        fs::create_directories(resources);
        // The system folders stay on the path because the layout scripts need sh and its tools;
        // the search folder comes first.
        setenv("PATH", (search.string() + ":/usr/bin:/bin").c_str(), 1);
        ASSERT_TRUE(write_run_mode(c.mode));
        // An ASSERT inside a layout lambda leaves only the lambda. The failure is recorded, but
        // the round goes on and may report a wrong package too.
        c.lay_out();
        ::testing::internal::CaptureStderr();
        const auto status = get_gateway_status();
        (void)::testing::internal::GetCapturedStderr();
        // The status is const, and reading a missing key of a const json object is undefined, so
        // the key is checked first.
        ASSERT_TRUE(status.contains("gateway_package")) << status.dump();
        EXPECT_EQ(status["gateway_package"], c.expected);
    }
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("KESTRUN_RESOURCE_DIR");
}

TEST_F(StatusTest, ReadyOnlyForASuccessStatusOfTheModelList) {
    // Port 0 lets the gateway take a free port, so this test needs no skip; gateway->port holds
    // the one it got.
    auto gateway = start_gateway(0);
    ASSERT_TRUE(gateway);
    EXPECT_EQ(check_gateway_ready(gateway->port), true);
    auto models = records("http");
    ASSERT_FALSE(models.empty());
    // The last request is the one the check has just made, whatever was recorded before it.
    EXPECT_EQ(models.back()["path"], "/v1/models");
    EXPECT_FALSE(models.back()["headers"].contains("authorization"));

    write_text(root / "scenario.json", R"({"MODELS_STATUS":401})");
    auto unauthorised = start_gateway(0, {{"FAKE_GW_SCENARIO_FILE", (root / "scenario.json").string()}});
    ASSERT_TRUE(unauthorised);
    // A 401 is enough for the status to see a gateway on the port, but not for it to be ready:
    // that takes a success status.
    EXPECT_EQ(check_gateway_ready(unauthorised->port), false);

    const auto dead_port = gateway->port;
    gateway->child.kill_tree();
    // With nobody listening, the failed connection gives a plain false, the same answer as a
    // refusal.
    EXPECT_EQ(check_gateway_ready(dead_port), false);
}

}  // namespace
}  // namespace kestrun::gateway
