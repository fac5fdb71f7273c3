/*
 * Checks how Docker is probed, waited for, started and explained to the user, mostly against the
 * fake programs of the scratch environment. A test arranges the fake's answers, calls the
 * function, then compares its result and often the calls the fake recorded, so the order and
 * number of commands are pinned too. Case tables that need fresh answers tear the environment down
 * and set it up again between cases, since recorded calls and removed programs would otherwise
 * carry over. Waiting is tested on a simulated clock, with no process started.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>

#include "sandbox/docker/status.h"
#include "shell/runners.h"
#include "sandbox/docker_fixture.h"

namespace kestrun::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// Ample for a fake that answers at once; the hung probe below gets 500 ms instead, so that its
// test stays short.
constexpr auto kLimit = std::chrono::milliseconds(5000);

class DockerStatusTest : public testing::DockerEnv {};

// The probes' messages on each system: Docker Desktop's on Windows, Docker Engine's here.
struct FlavourTexts {
    DockerFlavour flavour;
    const char* not_found;
    const char* no_compose;
    const char* not_running;
};
// Both flavours can be checked on one machine because docker_status takes the flavour as an
// argument: the probes are the same and only the messages differ.
const FlavourTexts kFlavourTexts[] = {
    {DockerFlavour::Desktop, "Docker not found. Please install Docker Desktop.",
     "Docker Compose not available. Please update Docker Desktop.",
     "Docker daemon is not running. Please start Docker Desktop."},
    {DockerFlavour::Engine, "Docker not found. Please install Docker Engine.",
     "Docker Compose not available. Please install the Docker Compose plugin.",
     "Docker daemon is not running. Please start the Docker service."},
};

TEST(DockerFlavourTest, LinuxIsDockerEngine) { EXPECT_EQ(docker_flavour(), DockerFlavour::Engine); }

// The probes run in the order version, compose-version, info, and the first failure ends them; the
// recorded verbs show that nothing later was asked.
TEST_F(DockerStatusTest, EachProbeFailureGivesItsMessageAndStopsTheSequence) {
  for (const auto& texts : kFlavourTexts) {
    // Copied into std::string because the expected JSON is built with +, which cannot join two
    // string literals or plain char pointers.
    const std::string not_found = texts.not_found, no_compose = texts.no_compose, not_running = texts.not_running;
    struct Case {
        const char* name;
        std::function<void(DockerStatusTest&)> arrange;
        std::string expected;
        std::vector<std::string> verbs;
    };
    // A case that arranges no version answer expects the fake's own, 28.2.2. The exit code
    // decides, not the output: "Docker version 1" with exit 1 still gives a null version. A
    // missing compose plugin leaves installed true but running false, although the daemon was
    // never asked.
    const std::vector<Case> cases = {
        {"all present", [](auto&) {},
         R"({"installed":true,"version":"Docker version 28.2.2, build e6534b4","running":true,"error":null})",
         {"version", "compose-version", "info"}},
        {"no docker on PATH", [](auto& t) { t.remove_program("docker"); },
         R"({"installed":false,"version":null,"running":false,"error":")" + not_found + R"("})",
         {}},
        {"--version fails", [](auto& t) { t.answer("version", {"Docker version 1\n", 1}); },
         R"({"installed":false,"version":null,"running":false,"error":")" + not_found + R"("})",
         {"version"}},
        {"no compose plugin", [](auto& t) { t.answer("compose-version", {"", 1, "unknown command"}); },
         R"({"installed":true,"version":"Docker version 28.2.2, build e6534b4","running":false,"error":")" + no_compose + R"("})",
         {"version", "compose-version"}},
        {"daemon stopped", [](auto& t) { t.answer("info", {"Client:\n", 1, "Cannot connect to the Docker daemon"}); },
         R"({"installed":true,"version":"Docker version 28.2.2, build e6534b4","running":false,"error":")" + not_running + R"("})",
         {"version", "compose-version", "info"}},
        {"version line trimmed", [](auto& t) { t.answer("version", {"  Docker version 27.0.1, build x \n\n"}); },
         R"({"installed":true,"version":"Docker version 27.0.1, build x","running":true,"error":null})",
         {"version", "compose-version", "info"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the call record afresh and puts back a `docker` removed by an earlier case. The
        // pair keeps the environment set up for the TearDown that gtest runs at the end.
        TearDown();
        SetUp();
        c.arrange(*this);
        // Compared as text, so the order of the members and the explicit nulls are part of what is
        // checked.
        EXPECT_EQ(docker_status(kLimit, texts.flavour).to_json().dump(), c.expected);
        EXPECT_EQ(verbs(), c.verbs);
    }
    // These are the calls of the last case in the table, which must therefore be one that gets
    // through all three probes.
    const auto calls = this->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1]["args"], json({"compose", "version"}));
  }
}

TEST_F(DockerStatusTest, AHungProbeIsKilledAtItsLimitAndCountsAsFailed) {
    // The answer would come after a minute and with exit 0, so a probe that waited for it would
    // both succeed and break the 10 s bound below.
    answer("info", {"never printed\n", 0, "", 60'000});
    auto info = hidden_command("docker");
    info.arg("info");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_probe(info, 500ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // When the fake got as far as recording itself, its process is gone (killed and reaped).
    for (const auto& call : calls()) {
        // Signal 0 delivers nothing and only asks whether the process exists. A killed but
        // unreaped child would still be found, so ESRCH proves the reaping as well as the kill.
        const pid_t hung = call["pid"].get<long>();
        EXPECT_EQ(::kill(hung, 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
    // The same probe answering in time succeeds with its trimmed output.
    answer("info", {"  Server Version: 28.2.2\n"});
    // An answer without a delay removes the delay file of the first one, so the fake now replies
    // at once to the same command object.
    EXPECT_EQ(run_probe(info, kLimit), "Server Version: 28.2.2");
}

// The setting is read on each call, so the change shows without a restart; it must be unset before
// and after, as 15 s is the value without it.
TEST_F(DockerStatusTest, TheProbeLimitIsASettingInSeconds) {
    EXPECT_EQ(docker_probe_limit(), 15s);
    setenv("KESTRUN_DOCKER_PROBE_TIMEOUT_SECS", "3", 1);
    EXPECT_EQ(docker_probe_limit(), 3s);
    unsetenv("KESTRUN_DOCKER_PROBE_TIMEOUT_SECS");
}

// A clock that moves only when the waits or the probes move it.
struct FakeWorld {
    std::chrono::steady_clock::time_point now{};
    std::chrono::milliseconds probe_cost{0};
    // Counts from one: with 3, probes one and two report a stopped daemon and the third a running
    // one.
    int running_from_probe = 0;  // 0: never
    int probes = 0;
    std::vector<std::chrono::milliseconds> sleeps;

    // The three functions keep a pointer to this object, so it must outlive the waits made from it
    // and stay where it is.
    DockerWaits waits() {
        DockerWaits w;
        w.now = [this] { return now; };
        w.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now += d;
        };
        // The clock moves before the answer is given, so the time a probe takes counts against the
        // limit.
        w.status = [this] {
            ++probes;
            now += probe_cost;
            DockerStatus s;
            s.running = running_from_probe != 0 && probes >= running_from_probe;
            return s;
        };
        return w;
    }
};

// The limit is checked before each probe, so zero allows none even when Docker is up. Each failed
// probe is followed by a sleep, the last one too: with 5 s the probes fall at 0, 2 and 4, and the
// third sleep ends at 6. Success skips the sleep, hence three probes but two sleeps.
TEST(WaitForDocker, ProbesEveryTwoSecondsUntilRunningOrTimeUp) {
    struct Case {
        const char* name;
        uint64_t timeout;
        std::chrono::milliseconds probe_cost;
        int running_from;
        bool expected;
        int probes;
        size_t sleeps;
    };
    // In the last case the first probe and sleep end at 2.9 s, still under 3, so a second probe
    // runs; rounding up would stop after one.
    const Case cases[] = {
        {"zero: no probe at all", 0, 0ms, 1, false, 0, 0},
        {"already running: one probe, no sleep", 60, 0ms, 1, true, 1, 0},
        {"comes up on the third probe", 60, 0ms, 3, true, 3, 2},
        {"never: probes at 0, 2 and 4 of 5 s", 5, 0ms, 0, false, 3, 3},
        {"never, default: about 30 probes", 60, 0ms, 0, false, 30, 30},
        {"slow probes count toward the limit", 5, 3000ms, 0, false, 1, 1},
        {"whole seconds: 2.9 s of 3 is still 2", 3, 900ms, 0, false, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWorld world;
        world.probe_cost = c.probe_cost;
        world.running_from_probe = c.running_from;
        EXPECT_EQ(wait_for_docker(c.timeout, world.waits()), c.expected);
        EXPECT_EQ(world.probes, c.probes);
        EXPECT_EQ(world.sleeps.size(), c.sleeps);
        // A sleep is not shortened to the time left, so a wait may end past its limit.
        for (auto s : world.sleeps) EXPECT_EQ(s, 2000ms);
    }
}

// `service` is tried only when `systemctl` fails or is missing. Success means that a start was
// requested, not that the daemon already answers.
TEST_F(DockerStatusTest, EngineStartsTheSystemServiceThenTheOldServiceCommand) {
    const std::string starting = "Docker starting...";
    struct Case {
        const char* name;
        std::function<void(DockerStatusTest&)> arrange;
        AptAccess access;
        Result<std::string> expected;
        std::vector<json> calls;  // {program, args}
    };
    const std::vector<Case> cases = {
        {"systemd starts it", [](auto&) {}, AptAccess::Direct, starting,
         {{"systemctl", {"start", "--no-block", "docker"}}}},
        {"without systemd", [](auto& t) { t.fail("systemctl-start"); }, AptAccess::Direct, starting,
         {{"systemctl", {"start", "--no-block", "docker"}}, {"service", {"docker", "start"}}}},
        {"both fail",
         [](auto& t) {
             // The refusal leads on to the next attempt, and its text does not reach the error.
             t.answer("systemctl-start", {"", 4, "Access denied"});
             t.fail("service-start");
         },
         AptAccess::Direct, std::unexpected("Could not start the Docker service. Start it by hand: sudo systemctl start docker"),
         {{"systemctl", {"start", "--no-block", "docker"}}, {"service", {"docker", "start"}}}},
        {"no service manager",
         [](auto& t) {
             // With neither program on PATH nothing is run, yet the advice is the same as after
             // two failures.
             t.remove_program("systemctl");
             t.remove_program("service");
         },
         AptAccess::Direct, std::unexpected("Could not start the Docker service. Start it by hand: sudo systemctl start docker"),
         {}},
        {"only the old command", [](auto& t) { t.remove_program("systemctl"); }, AptAccess::Direct, starting,
         {{"service", {"docker", "start"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(start_docker(DockerFlavour::Engine, c.access), c.expected);
        std::vector<json> made;
        for (const auto& call : calls()) made.push_back({call["program"], call["args"]});
        EXPECT_EQ(made, c.calls);
    }
}

TEST_F(DockerStatusTest, NotRootTheStartGoesThroughSudoOrPkexecAndTheErrorNamesTheCommand) {
    // Attempts are built only for programs found on PATH, so this leaves exactly one to inspect.
    remove_program("service");
    struct Case {
        AptAccess access;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {AptAccess::Direct, {"systemctl", "start", "--no-block", "docker"}},
        {AptAccess::Sudo, {"sudo", "-n", "systemctl", "start", "--no-block", "docker"}},
        {AptAccess::Pkexec, {"pkexec", "systemctl", "start", "--no-block", "docker"}},
    };
    for (const auto& c : cases) {
        // The attempts are built but not run, so sudo and pkexec need not exist here. With -n,
        // sudo fails instead of asking for a password.
        const auto attempts = docker_start_attempts(DockerFlavour::Engine, c.access);
        ASSERT_EQ(attempts.size(), 1u);
        std::vector<std::string> argv{attempts[0].command.program};
        argv.insert(argv.end(), attempts[0].command.args.begin(), attempts[0].command.args.end());
        EXPECT_EQ(argv, c.argv);
        // The advice names the sudo command whatever the access was, and gives no cause in
        // brackets because no attempt timed out.
        EXPECT_EQ(docker_start_failure(DockerFlavour::Engine, attempts),
                  "Could not start the Docker service. Start it by hand: sudo systemctl start docker");
    }
    EXPECT_EQ(docker_start_failure(DockerFlavour::Desktop, {}),
              "无法找到 Docker Desktop。请确保已安装 Docker Desktop，或手动启动它。");
}

// No fixture restores the environment here, so both settings are unset by hand; the last check
// needs that too, as it expects the built-in address.
TEST(DockerInstallInstructions, EachSystemItsOwnStepsWithTheirPageSettings) {
    setenv("KESTRUN_DOCKER_DESKTOP_DOWNLOAD_URL", "https://example.test/dd", 1);
    setenv("KESTRUN_DOCKER_ENGINE_INSTALL_URL", "https://example.test/engine", 1);
    EXPECT_EQ(docker_install_instructions_for(DockerFlavour::Desktop),
              "Install Docker Desktop for Windows:\n"
              "1. Download from https://example.test/dd\n"
              "2. Run the installer and follow the prompts\n"
              "3. Enable WSL 2 when prompted\n"
              "4. Restart your computer if required");
    EXPECT_EQ(docker_install_instructions_for(DockerFlavour::Engine),
              "Install Docker Engine on Linux:\n"
              "1. Install the packages: sudo apt-get install -y docker.io docker-compose-plugin\n"
              "   (or use Docker's own repository: https://example.test/engine)\n"
              "2. Start the service: sudo systemctl enable --now docker\n"
              "3. Let your user reach Docker: sudo usermod -aG docker $USER\n"
              "4. Log out and back in so the group change takes effect");
    EXPECT_EQ(docker_install_instructions(), docker_install_instructions_for(DockerFlavour::Engine));
    unsetenv("KESTRUN_DOCKER_DESKTOP_DOWNLOAD_URL");
    unsetenv("KESTRUN_DOCKER_ENGINE_INSTALL_URL");
    EXPECT_NE(docker_install_instructions_for(DockerFlavour::Desktop).find("1. Download from https://www.docker.com/"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrun::sandbox
