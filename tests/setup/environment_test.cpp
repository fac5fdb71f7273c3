/*
 * Checks what the panel learns about the machine before set-up. The fixture tests put a chosen
 * state on disk, call one of the two checks and compare its answer member by member.
 * check_environment gets its outside world handed in: a loopback socket acts as the gateway and a
 * lambda gives the Docker facts. check_system instead starts fake command-line tools, whose
 * replies are steered by environment variables that have to be set before the call.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "install/paths.h"
#include "install/setup_fixture.h"
#include "platform/os_family.h"
#include "setup/environment.h"

namespace kestrun::setup {
namespace {

using namespace install;  // the installers and the fixture the set-up road is built on

using namespace std::chrono_literals;
using testing::write_text;

// A listener on a free loopback port, standing in for the gateway.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zero-filled, so sin_port stays 0 and bind lets the kernel pick a free port. A fixed
        // number could clash with another process on the machine.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        // getsockname has just overwritten address with the port the kernel chose. It is in
        // network byte order, hence ntohs.
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Each helper writes one piece of an installation, so a case can combine them freely.
class EnvironmentTest : public testing::SetupEnv {
protected:
    // Docker is reported as installed, with a version text, but not running. No real Docker is
    // asked, so the result is the same on any machine.
    EnvironmentProbes probes(uint16_t port) {
        EnvironmentProbes p;
        p.gateway_port = port;
        p.port_timeout = 500ms;
        p.docker = [] { return DockerFacts{true, "Docker version 27.0.1", false}; };
        return p;
    }
    // A stub is enough: the check reports the version as "bundled", not as something this script
    // would print.
    void install_node() { write_text(bundled_node_exe(), "#!/bin/sh\n"); }
    // An empty string writes the entry script alone: the package then counts as installed, but has
    // no version. Callers must rule out nullptr first, because a std::string cannot be built from
    // it.
    void install_package(const std::string& package_json) {
        write_text(bundled_drumvale_dir() / "dist/index.js", "// gateway\n");
        if (!package_json.empty()) write_text(bundled_drumvale_dir() / "package.json", package_json);
    }
    void write_config() { write_text(home() / ".drumvale/drumvale.json", "{}"); }
};

TEST_F(EnvironmentTest, CheckEnvironment_JudgesTheInstallRootTheConfigAndThePort) {
    struct Case {
        const char* name;
        bool node;
        const char* package_json;  // nullptr: no package
        bool config;
        // Compared with the JSON answer, where an absent version is null. A version that is not a
        // string counts as absent too, so {"version": 7} gives null.
        json version;
        bool running;
        bool needs_setup;
    };
    // Set-up is needed unless Node, the package and the config are all there. The third row lacks
    // only the config and still needs it, although the gateway answers; the fourth has no version
    // and does not.
    const Case cases[] = {
        {"nothing installed", false, nullptr, false, nullptr, false, true},
        {"node without the package", true, nullptr, true, nullptr, false, true},
        {"package with a numeric version", true, R"({"version": 7})", false, nullptr, true, true},
        {"package.json missing", true, "", true, nullptr, true, false},
        {"all four there", true, R"({"name": "drumvale", "version": "2026.1.0"})", true, "2026.1.0", true, false},
    };
    Listener gateway;  // accepts connections throughout: only an installed package probes it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the config written for the second row would still be there in the
        // third, which expects none.
        fs::remove_all(app_data_dir());
        fs::remove_all(home() / ".drumvale");
        if (c.node) install_node();
        // Tests the pointer, not the text: "" in the fourth row still installs the entry script.
        if (c.package_json) install_package(c.package_json);
        if (c.config) write_config();

        const auto status = check_environment(probes(gateway.port()));
        EXPECT_EQ(status.node_installed, c.node);
        EXPECT_EQ(status.node_meets_minimum, c.node);
        EXPECT_EQ(status.node_version, c.node ? std::optional<std::string>("bundled") : std::nullopt);
        // npm counts as part of the bundle, so it is reported even in the first row, where nothing
        // is on disk.
        EXPECT_TRUE(status.npm_installed);
        EXPECT_EQ(status.npm_version, "bundled");
        EXPECT_EQ(status.drumvale_installed, c.package_json != nullptr);
        EXPECT_EQ(status.to_json()["drumvale_version"], c.version);
        EXPECT_EQ(status.config_exists, c.config);
        EXPECT_EQ(status.config_path, (home() / ".drumvale/drumvale.json").string());
        EXPECT_EQ(status.gateway_running, c.running);
        EXPECT_EQ(status.needs_setup, c.needs_setup);
        // The short form has to reach the same verdict as the full status.
        EXPECT_EQ(needs_initial_setup(probes(gateway.port())), c.needs_setup);
    }
}

TEST_F(EnvironmentTest, CheckEnvironment_AnswersEveryMemberInOrderWithDockerAndRunMode) {
    // The line break is not part of the mode: the answer below is plain "sandbox".
    write_text(home() / ".drumvale/.panel-run-mode", "sandbox\n");
    const auto answer = check_environment(probes(1)).to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    // This order is not alphabetical, so it holds only while json keeps members as inserted. A
    // sorted object would start with "arch".
    EXPECT_EQ(keys, (std::vector<std::string>{"os", "arch", "node_installed", "node_version", "node_meets_minimum",
                                              "npm_installed", "npm_version", "drumvale_installed", "drumvale_version",
                                              "config_exists", "config_path", "daemon_installed", "gateway_running",
                                              "needs_setup", "docker_installed", "docker_version", "docker_running",
                                              "run_mode"}));
    EXPECT_EQ(answer["os"], "linux");
    EXPECT_EQ(answer["arch"], build_arch());
    EXPECT_EQ(answer["daemon_installed"], false);
    EXPECT_EQ(answer["docker_installed"], true);
    EXPECT_EQ(answer["docker_version"], "Docker version 27.0.1");
    EXPECT_EQ(answer["docker_running"], false);
    EXPECT_EQ(answer["run_mode"], "sandbox");
}

// The family is passed in, so the Windows name is checked on a Linux build as well.
TEST(BuildOsTest, NamesTheSystemThePanelWasBuiltFor) {
    struct Case {
        platform::OsFamily family;
        std::string_view name;
    };
    for (const auto& c : {Case{platform::OsFamily::Linux, "linux"}, Case{platform::OsFamily::Windows, "windows"}}) {
        EXPECT_EQ(platform::os_name(c.family), c.name);
    }
    EXPECT_EQ(build_os(), platform::os_name(platform::os_family()));
}

TEST_F(EnvironmentTest, CheckSystem_ReadsVersionsOfTheProgramsOnThePath) {
    setenv("FAKE_NODE_OUTPUT", "v22.22.1", 1);
    setenv("FAKE_NPM_MODE", "fail", 1);
    setenv("FAKE_NPM_OUTPUT", "10.9.0", 1);  // printed, but the exit code is 1

    // A limit no answering program reaches, however busy the machine.
    const auto info = check_system(SystemProbeLimits{30s});

    EXPECT_TRUE(info.node_installed);
    EXPECT_EQ(info.node_version, "v22.22.1");
    EXPECT_FALSE(info.npm_installed);
    EXPECT_EQ(info.npm_version, std::nullopt);
    EXPECT_TRUE(info.drumvale_installed);
    EXPECT_TRUE(info.drumvale_version.has_value());
    EXPECT_EQ(info.home_dir, home().string());
    EXPECT_EQ(info.recommended_install_path, home().string() + "/.drumvale");
    // Each program is asked exactly once, in this order, and the failing npm does not stop the
    // drumvale probe after it.
    EXPECT_EQ(tool_runs(), (std::vector<std::string>{"node [--version]", "npm [--version]", "drumvale [--version]"}));

    const auto answer = info.to_json();
    EXPECT_EQ(answer.begin().key(), "os");
    EXPECT_EQ((--answer.end()).key(), "recommended_install_path");
}

TEST_F(EnvironmentTest, CheckSystem_AProgramThatHangsIsKilledAtTheLimit) {
    setenv("FAKE_DRUMVALE_MODE", "hang", 1);

    const auto started = std::chrono::steady_clock::now();
    const auto info = check_system(SystemProbeLimits{300ms});
    // The bound is a hundred times the 300 ms limit, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // the hang did not hold the answer

    EXPECT_FALSE(info.drumvale_installed);  // overran the limit and was killed
    EXPECT_EQ(info.drumvale_version, std::nullopt);
}

}  // namespace
}  // namespace kestrun::setup
