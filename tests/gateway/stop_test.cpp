#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "gateway/desired_state.h"
#include "gateway/run_mode.h"
#include "gateway/stop.h"
#include "gateway_fixture.h"
#include "install/install_text.h"
#include "platform/port_owners.h"

namespace kestrun {
namespace {

using testing::slurp;
using testing::write_text;

using testing::process_alive;
using testing::wait_dead;

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(testing::slurp(fmt::format("/proc/{}/task/{}/children", pid, pid)));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
}

TEST(FormatElapsed, LargestUnitAtLeastOneWithoutTrailingZeros) {
    using std::chrono::nanoseconds;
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

TEST(ListeningSockets, OnlyListenStateWithPortAndInode) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:4965 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
        "   1: 0100007F:4965 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 5151 1 0 20 4 30 10 -1\n"
        "   2: 00000000:4967 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 777 1 0 100 0 0 10 0\n"
        "   3: 00000000000000000000000000000000:4965 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 9001 1 0 100 0 0 10 0\n"
        "   4: garbage\n";
    auto sockets = platform::parse_listening_sockets(table);
    ASSERT_EQ(sockets.size(), 3u);
    EXPECT_EQ(sockets[0].port, 18789);
    EXPECT_EQ(sockets[0].inode, 4242u);
    EXPECT_EQ(sockets[1].port, 18791);
    EXPECT_EQ(sockets[1].inode, 777u);
    EXPECT_EQ(sockets[2].port, 18789);
    EXPECT_EQ(sockets[2].inode, 9001u);
}

class StopTest : public testing::GatewayTest {
protected:
    bool gateway_ports_free() {
        return !platform::loopback_port_answers(kGatewayPort, std::chrono::milliseconds(200)) &&
               !platform::loopback_port_answers(kGatewaySecondPort, std::chrono::milliseconds(200));
    }
    fs::path lock_dir() {
        fs::create_directories(gateway_lock_dir());
        return gateway_lock_dir();
    }
};

TEST_F(StopTest, OwnersOfAPortAreFoundAndKilledWithTheirTree) {
    auto gateway = start_gateway(0, {}, /*with_child=*/true);
    ASSERT_TRUE(gateway);
    const pid_t pid = gateway->child.pid();
    auto owners = platform::listening_owners(gateway->port);
    ASSERT_TRUE(owners) << owners.error();
    EXPECT_EQ(*owners, std::vector<pid_t>{pid});
    const auto kids = children_of(pid);
    ASSERT_EQ(kids.size(), 1u);  // the sleeping child

    ASSERT_TRUE(platform::kill_process_tree(pid));
    EXPECT_TRUE(wait_dead(pid));
    EXPECT_TRUE(wait_dead(kids[0]));
    auto after = platform::listening_owners(gateway->port);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty());
}

TEST_F(StopTest, StopKillsTheListenersOfBothPortsAndRemovesLockFiles) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    auto gateway = start_gateway(kGatewayPort, {{"FAKE_GW_SECOND_PORT", std::to_string(kGatewaySecondPort)},
                                                {"FAKE_GW_LOCK_DIR", lock_dir().string()}});
    if (!gateway) GTEST_SKIP() << "the gateway ports are taken";
    const pid_t pid = gateway->child.pid();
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
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"gateway.lock.old", "other.lock"}));

    const auto log = debug_log_text();
    for (const auto& line :
         {std::string("[StopGateway] Checking port 18789 via netstat"),
          fmt::format("[StopGateway] Killing PID {} on port 18789 (with /T tree kill)", pid),
          std::string("[StopGateway] Checking port 18791 via netstat"),
          std::string("[StopGateway] Port 18789 confirmed free after taskkill ✓"),
          std::string("[StopGateway] Waiting 1s for file handles to release..."),
          std::string("[StopGateway] Cleaning up lock files..."), std::string("[StopGateway] All cleanup complete in "),
          std::string("[DesiredState] Written: stopped")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("No process found"), std::string::npos);
}

TEST_F(StopTest, NothingListeningStillWaitsAndCleansUp) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    write_text(lock_dir() / "gateway.lock", "{}");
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
    EXPECT_EQ(all.front().first, "backend-log");
    EXPECT_EQ(all.front().second, (json{{"level", "info"}, {"category", "Gateway"},
                                        {"message", "[StopGateway] Checking port 18789 via netstat"}}));
}

class RecordingSandbox : public SandboxServices {
public:
    Result<std::vector<ContainerInfo>> list_gateway_containers() override { return std::vector<ContainerInfo>{}; }
    VmStatus vm_status() override { return {}; }
    Result<VmStatus> start_vm(std::optional<uint16_t>) override { return vm_status(); }
    void stop_vm() override { ++stops; }
    int stops = 0;
};

TEST_F(StopTest, SandboxModeStopsTheMachineAndLeavesThePorts) {
    if (!gateway_ports_free()) GTEST_SKIP() << "another program holds the gateway ports";
    auto sandbox = std::make_shared<RecordingSandbox>();
    set_sandbox_services(sandbox);
    ASSERT_TRUE(write_run_mode(RunMode::Sandbox));
    auto gateway = start_gateway(kGatewayPort);
    if (!gateway) GTEST_SKIP() << "the gateway ports are taken";

    EXPECT_EQ(stop_gateway(), "Gateway stopped");
    EXPECT_EQ(sandbox->stops, 1);
    EXPECT_TRUE(process_alive(gateway->child.pid()));
    EXPECT_EQ(read_desired_state(), "stopped");
    EXPECT_EQ(debug_log_text().find("[StopGateway]"), std::string::npos);
}

}  // namespace
}  // namespace kestrun
