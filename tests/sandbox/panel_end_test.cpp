// The built panel quits while a Docker call hangs: nothing of the call outlives it (checked
// by the call's process group, never by a program's name).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "sandbox/docker_fixture.h"

namespace kestrun::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::write_text;

// A bound for what the started panel does by itself, never a wait.
constexpr auto kBound = 60s;

template <class Done>
bool wait_until(const Done& done) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether a process runs (a zombie waiting to be reaped does not).
bool runs(long pid) {
    std::string stat(512, '\0');
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return false;
    stat.resize(std::fread(stat.data(), 1, stat.size() - 1, file));
    std::fclose(file);
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// The built panel in container mode, `docker ps` hanging, and a listing waiting on it.
class PanelEndTest : public testing::DockerEnv {
protected:
    void start_panel_with_a_hung_listing() {
        hang("ps");
        write_text(home() / ".drumvale/.panel-run-mode", "container");
        const auto output = root / "panel-output.txt";
        platform::Command command;
        command.program = KESTRUN_PANEL_EXE;
        command.args = {"--run", "--serve-ui"};
        command.log_file = output;
        // Far beyond the test: only the panel's end can end the call.
        command.set_env("KESTRUN_DOCKER_CALL_TIMEOUT_MS", "600000");
        auto spawned = platform::spawn(command);
        ASSERT_TRUE(spawned) << spawned.error();
        panel = std::move(*spawned);

        std::smatch ready;
        std::string text;
        const std::regex line(R"(ui-server: http://127\.0\.0\.1:(\d+)/#key=([0-9a-f]+))");
        ASSERT_TRUE(wait_until([&] { return std::regex_search(text = slurp(output), ready, line); })) << text;
        port = std::stoi(ready[1]);
        key = ready[2];

        // The listing reaches `docker ps`, which never answers; the page gives up waiting.
        std::thread asking([&] { (void)invoke("list_containers", 1); });
        EXPECT_TRUE(wait_until([&] { return !calls().empty() && calls().back()["verb"] == "ps"; }));
        asking.join();
        ASSERT_FALSE(live_call_groups().empty()) << "the hung call runs while the panel does";
    }
    httplib::Result invoke(const std::string& cmd, int read_timeout_seconds) const {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(read_timeout_seconds);
        return client.Post("/__bridge/invoke", {{"X-Kestrun-Key", key}, {"X-Kestrun-Command", cmd}},
                           json({{"cmd", cmd}, {"args", json::object()}}).dump(), "application/json");
    }
    platform::Child panel;
    int port = 0;
    std::string key;
};

TEST_F(PanelEndTest, ADockerCallInFlightEndsWithThePanel) {
    ASSERT_NO_FATAL_FAILURE(start_panel_with_a_hung_listing());
    ASSERT_TRUE(invoke("plugin:process|exit", 10));
    auto exit = panel.wait_captured(std::chrono::steady_clock::now() + kBound);
    if (!exit) panel.kill_tree();
    ASSERT_TRUE(exit) << "the panel did not end";
    EXPECT_EQ(exit->status.code, 0);
    EXPECT_EQ(call_groups_left(), std::vector<long>{});
}

TEST_F(PanelEndTest, AKilledPanelTakesItsDockerCallAlong) {
    ASSERT_NO_FATAL_FAILURE(start_panel_with_a_hung_listing());
    const long docker = calls().back()["pid"];
    panel.kill_tree();
    EXPECT_TRUE(wait_until([&] { return !runs(docker); })) << "docker " << docker << " outlived the killed panel";
}

}  // namespace
}  // namespace kestrun::sandbox
