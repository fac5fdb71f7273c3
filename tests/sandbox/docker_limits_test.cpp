// A Docker that hangs on any one call: every command answers within its limit with a clear
// error, nothing of the call is left running (checked by process group), and a creation
// cut short puts the run mode and the local gateway back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "gateway/run_mode.h"
#include "gateway/sandbox_services.h"
#include "gateway/status.h"
#include "sandbox/docker/creation.h"
#include "sandbox/docker/docker_call.h"
#include "sandbox/docker/images.h"
#include "sandbox/docker/lifecycle.h"
#include "sandbox/docker/listing.h"
#include "sandbox/docker/mirrors.h"
#include "sandbox/docker/status.h"
#include "sandbox/docker_fixture.h"
#include "sandbox/services.h"
#include "shell/events.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_text;

// The limit the tests give every call (long enough for the calls that do answer on a busy
// machine), and what a bound on the answer may add to it (each command runs a few
// programs before the one that hangs).
constexpr auto kLimit = 1s;
constexpr auto kSlack = 5s;

constexpr std::string_view kRunning =
    "ab12|docker-drumvale-gateway-1|Up 2 seconds|t|127.0.0.1:18800->18789/tcp|drumvale:local\n";

class DockerLimitsTest : public testing::DockerEnv {
protected:
    void SetUp() override {
        DockerEnv::SetUp();
        setenv("KESTRUN_DOCKER_CALL_TIMEOUT_MS", "1000", 1);
        setenv("KESTRUN_DOCKER_IMAGE_TIMEOUT_MS", "1000", 1);
        setenv("KESTRUN_CONTAINER_START_WAIT_MS", "0", 1);
        setenv("KESTRUN_CONTAINER_CREATE_WAIT_MS", "0", 1);
        // The packaged image a load reads, and the programs run as root for Docker.
        write_text(root / "resources/docker/drumvale-image.tar", "not read by the fake");
        setenv("KESTRUN_RESOURCE_DIR", (root / "resources").c_str(), 1);
        for (const char* name : {"install", "sudo", "pkexec"}) link_fake(name);
    }
    void TearDown() override {
        for (const char* name : {"KESTRUN_DOCKER_CALL_TIMEOUT_MS", "KESTRUN_DOCKER_IMAGE_TIMEOUT_MS",
                                 "KESTRUN_CONTAINER_START_WAIT_MS", "KESTRUN_CONTAINER_CREATE_WAIT_MS",
                                 "KESTRUN_RESOURCE_DIR"})
            unsetenv(name);
        DockerEnv::TearDown();
    }
    // A fresh scenario: the image there, the gateway container running, `verb` hanging.
    void arrange(const std::string& verb) {
        fs::remove_all(scenario());
        fs::create_directories(scenario());
        answer("images", {"3f2a9c1e77b0\n"});
        answer("ps", {std::string(kRunning)});
        hang(verb);
        write_text(home() / ".drumvale/.panel-run-mode", "native");
    }
    gateway::RunMode mode() const { return gateway::read_run_mode().value_or(gateway::RunMode::Sandbox); }
    // A local gateway that was running and starts again, counting its starts in `starts`.
    static NativeGateway counted_native_gateway(int& starts) {
        return {[] { return true; }, [&starts] {
                    ++starts;
                    return Result<std::string>("Gateway starting...");
                }};
    }
    // A mirror written into a system file, through `access`.
    Result<std::optional<std::string>> set_system_mirror(AptAccess access) const {
        return configure_docker_mirror("https://mirror.example", {root / "etc/docker/daemon.json", true, access, ""});
    }
    // The core folder's browser sandbox script, which builds with `docker` as its child.
    Result<std::string> build_browser_sandbox() const {
        auto core = drumvale_core_dir();
        if (!core) return core;
        const auto script = fs::path(*core) / "scripts/sandbox-browser-setup.sh";
        write_text(script, "#!/bin/sh\ndocker build -t drumvale-sandbox-browser:bookworm-slim .\n");
        fs::permissions(script, fs::perms::owner_all);
        return build_browser_sandbox_image(app);
    }
    App app;
};

template <class T>
std::string said(const Result<T>& result, std::string_view success) {
    return result ? std::string(success) : result.error();
}

std::string timed_out(std::string_view call) {
    return "Docker did not answer within 1s: `" + std::string(call) + "` was ended";
}

TEST_F(DockerLimitsTest, EveryCommandAnswersWithinItsLimitAndLeavesNothingRunning) {
    NativeGateway none{[] { return false; }, [] { return Result<std::string>("started"); }};
    struct Case {
        std::string verb;
        std::function<std::string()> call;
        std::string expected;
        std::vector<std::string> also_hanging = {};
    };
    auto start_failed = [](std::string_view call) {
        return "Could not start the Docker service (" + timed_out(call) + "). Start it by hand: sudo systemctl start docker";
    };
    const std::vector<Case> cases = {
        {"ps", [] { return said(list_gateway_containers(), "listed"); }, timed_out("docker ps")},
        {"ps", [] { return said(count_gateway_containers(docker_call_limit()), "counted"); }, timed_out("docker ps")},
        {"ps", [] { return said(next_available_port(), "port"); }, timed_out("docker ps")},
        // Resource use is optional: the listing answers without it.
        {"stats",
         [] {
             auto listed = list_gateway_containers();
             return listed && listed->size() == 1 && !listed->front().cpu_usage ? "listed" : "wrong";
         },
         "listed"},
        {"start", [this] { return said(start_container(app, "ab12"), "started"); }, timed_out("docker start")},
        {"stop", [] { return said(stop_container("ab12"), "stopped"); }, timed_out("docker stop")},
        {"restart", [] { return said(restart_container("ab12"), "restarted"); }, timed_out("docker restart")},
        {"logs", [] { return said(container_logs("ab12", 10), "logs"); }, timed_out("docker logs")},
        {"rm", [] { return said(remove_container("ab12", true), "removed"); }, timed_out("docker rm")},
        // The name lookup before a removal is optional: the removal goes on.
        {"inspect", [] { return said(remove_container("ab12", false), "Container removed"); }, "Container removed"},
        {"images", [] { return gateway_image_exists() ? "image" : "no image"; }, "no image"},
        {"build", [this] { return said(build_gateway_image(app), "built"); }, timed_out("docker build")},
        {"compose-up", [&] { return said(create_container(app, {18800, false}, none), "created"); },
         timed_out("docker compose up")},
        {"info", [] { return docker_status(2 * kLimit).error.value_or("running"); },
         "Docker daemon is not running. Please start the Docker service."},
        {"version", [] { return docker_status(2 * kLimit).error.value_or("running"); },
         "Docker not found. Please install Docker Engine."},
        {"compose-version", [] { return docker_status(2 * kLimit).error.value_or("running"); },
         "Docker Compose not available. Please install the Docker Compose plugin."},
        {"load", [this] { return said(load_bundled_image(app), "loaded"); },
         "Failed to load image: " + timed_out("docker load")},
        {"build", [this] { return said(build_browser_sandbox(), "built"); },
         timed_out("./scripts/sandbox-browser-setup.sh")},
        // The start attempts, as root and through sudo or pkexec: the first ended at the
        // limit, the next tried and ended too, the error says why.
        {"systemctl-start", [] { return said(start_docker(DockerFlavour::Engine, AptAccess::Direct), "started"); },
         start_failed("service docker"), {"service-start"}},
        {"sudo-systemctl-start", [] { return said(start_docker(DockerFlavour::Engine, AptAccess::Sudo), "started"); },
         start_failed("sudo service docker"), {"sudo-service-start"}},
        {"pkexec-systemctl-start",
         [] { return said(start_docker(DockerFlavour::Engine, AptAccess::Pkexec), "started"); },
         start_failed("pkexec service docker"), {"pkexec-service-start"}},
        // The mirror's system file put in place as root; the China network probe.
        {"install", [this] { return said(set_system_mirror(AptAccess::Direct), "saved"); },
         "Failed to write Docker config: " + timed_out("install")},
        {"sudo-install", [this] { return said(set_system_mirror(AptAccess::Sudo), "saved"); },
         "Failed to write Docker config: " + timed_out("sudo install")},
        {"pkexec-install", [this] { return said(set_system_mirror(AptAccess::Pkexec), "saved"); },
         "Failed to write Docker config: " + timed_out("pkexec install")},
        {"curl", [] { return detect_china_network() ? "china" : "elsewhere"; }, "elsewhere"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        arrange(c.verb);
        for (const auto& verb : c.also_hanging) hang(verb);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2 * kLimit + kSlack);
        EXPECT_EQ(call_groups_left(), std::vector<long>{});
    }
}

TEST_F(DockerLimitsTest, AHungCreationPutsTheRunModeAndTheLocalGatewayBack) {
    int starts = 0;
    const NativeGateway ran = counted_native_gateway(starts);
    arrange("compose-up");
    auto created = create_container(app, {18800, false}, ran);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), timed_out("docker compose up"));
    EXPECT_EQ(mode(), gateway::RunMode::Native);
    EXPECT_EQ(starts, 1);

    // A gateway that does not come back is said after the error; none that ran, none started.
    NativeGateway broken{[] { return true; }, []() -> Result<std::string> { return kestrun::fail("no gateway installed"); }};
    arrange("compose-up");
    EXPECT_EQ(create_container(app, {18800, false}, broken).error(),
              timed_out("docker compose up") +
                  " The local gateway stopped for the container did not start again: no gateway installed");
    EXPECT_EQ(mode(), gateway::RunMode::Native);
    arrange("compose-up");
    write_text(home() / ".drumvale/.panel-run-mode", "sandbox");
    starts = 0;
    EXPECT_FALSE(create_container(app, {18800, false}, ran));
    EXPECT_EQ(mode(), gateway::RunMode::Sandbox);
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(call_groups_left(), std::vector<long>{});
}

TEST_F(DockerLimitsTest, AHungStartPutsTheRunModeAndTheLocalGatewayBack) {
    int starts = 0;
    const NativeGateway ran = counted_native_gateway(starts);
    arrange("start");
    auto started = start_container(app, "ab12", ran);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), timed_out("docker start"));
    EXPECT_EQ(mode(), gateway::RunMode::Native);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(call_groups_left(), std::vector<long>{});
}

TEST_F(DockerLimitsTest, StatusReadsInContainerModeLeaveNoQueryBehind) {
    install_sandbox_services();
    auto timings = gateway::gateway_timings();
    // A second, so that each `docker ps` has surely started (and said so) before its end.
    timings.container_listing = 1s;
    timings.status_probe = 100ms;
    gateway::set_gateway_timings(timings);
    setenv("KESTRUN_DOCKER_CALL_TIMEOUT_MS", "60000", 1);  // the status's own limit holds
    arrange("ps");
    write_text(home() / ".drumvale/.panel-run-mode", "container");
    for (int read = 0; read < 3; ++read) {
        const auto started = std::chrono::steady_clock::now();
        const auto status = gateway::get_gateway_status();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s + kSlack);
        EXPECT_EQ(status["container_count"], 0);
    }
    ASSERT_EQ(verbs(), (std::vector<std::string>{"ps", "ps", "ps"}));
    EXPECT_EQ(call_groups_left(), std::vector<long>{});
    gateway::set_sandbox_services(nullptr);
}

}  // namespace
}  // namespace kestrun::sandbox
