#pragma once
// Scratch environment for the gateway runtime: short waits, the default sandbox services,
// and the fake gateway started on a port of the test's choice.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gateway/probes.h"
#include "gateway/sandbox_services.h"
#include "gateway/stop.h"
#include "gateway/timings.h"
#include "gateway/tracked_gateway.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/logs.h"
#include "support/test_env.h"

namespace kestrun::testing {

using namespace std::chrono_literals;
}  // namespace kestrun::testing

namespace kestrun {
namespace fs = std::filesystem;
}  // namespace kestrun

namespace kestrun::testing {

inline fs::path fake_gateway_dir() { return fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes/fake-gateway"; }

inline std::string node_path() {
    auto found = platform::find_program("node", platform::env("PATH").value_or("/usr/bin:/bin"));
    return found ? found->string() : "/usr/bin/node";
}

// A running fake gateway; killed (with its group) when the object goes.
struct FakeGateway {
    platform::Child child;
    uint16_t port = 0;
    FakeGateway() = default;
    FakeGateway(FakeGateway&&) = default;
    FakeGateway& operator=(FakeGateway&&) = default;
    ~FakeGateway() {
        if (child.pid() > 0) child.kill_tree();
    }
};

// True while the process exists and is not a zombie waiting to be reaped.
inline bool process_alive(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // our own child, now reaped
    const auto stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Waits up to two seconds for the process to end.
inline bool wait_dead(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class GatewayTest : public ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        gateway::GatewayTimings t;
        t.status_probe = 500ms;
        t.container_listing = 300ms;
        t.stop_settle = 20ms;
        t.stop_probe = 300ms;
        t.stop_release = 10ms;
        gateway::set_gateway_timings(t);
        gateway::set_sandbox_services(nullptr);
    }
    void TearDown() override {
        gateway::set_sandbox_services(nullptr);
        ScratchEnv::TearDown();
    }

    fs::path record() const { return root / "record.jsonl"; }
    // The script start_gateway runs: the fake itself, or its link in an install root.
    fs::path gateway_entry = fake_gateway_dir() / "dist/index.js";
    fs::path install_root() const { return data_home() / "Kestrun"; }
    std::string debug_log_text() const { return slurp(panel_temp() / kDebugLogName); }

    // Lays out an installed gateway around the fake under the install root.
    void make_install_root(const std::string& option = "") {
        std::string line = "sh " + (fake_gateway_dir() / "make-install-root").string() + " " + install_root().string();
        if (!option.empty()) line += " " + option;
        ASSERT_EQ(std::system(line.c_str()), 0);
    }

    // The JSON records of one kind.
    std::vector<json> records(const std::string& kind) const {
        std::vector<json> out;
        std::istringstream lines(slurp(record()));
        for (std::string line; std::getline(lines, line);) {
            auto r = json::parse(line, nullptr, false);
            if (r.is_object() && r.value("kind", "") == kind) out.push_back(r);
        }
        return out;
    }

    // Starts `node index.js gateway run --force` with the switches; waits for its main
    // port. Answers nothing when it did not listen (the port was taken, say).
    std::optional<FakeGateway> start_gateway(uint16_t port, std::vector<std::pair<std::string, std::string>> env = {},
                                             bool with_child = false) {
        platform::Command command;
        command.program = node_path();
        command.args = {gateway_entry.string(), "gateway", "run", "--force"};
        if (with_child) {
            // A shell that leaves a sleeping child behind and becomes the gateway.
            command.args.insert(command.args.begin(), {"-c", "sleep 300 & exec \"$0\" \"$@\"", command.program});
            command.program = "/bin/sh";
        }
        command.env = std::move(env);
        command.set_env("FAKE_GW_PORT", std::to_string(port)).set_env("FAKE_GW_RECORD", record().string());
        command.out = platform::Stream::Null;
        command.err = platform::Stream::Null;
        auto child = platform::spawn(command);
        if (!child) return std::nullopt;
        FakeGateway gateway;
        gateway.child = std::move(*child);
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : records("listen")) {
                if (r.value("pid", 0) == gateway.child.pid() && r.value("role", "") == "main") {
                    gateway.port = r.value("port", 0);
                    return gateway;
                }
            }
            // Ended (port taken, say): leave the zombie for the object's kill_tree to reap.
            const auto stat = slurp("/proc/" + std::to_string(gateway.child.pid()) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z')) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
};

// A gateway this panel starts natively, the fake in its place: short start waits, the
// service at an address never asked, no drumvale on the search path.
class NativeGatewayTest : public GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        auto t = gateway::gateway_timings();
        t.start_port_probe = 2s;
        t.spawn_check_delay = 50ms;
        t.spawn_check_probe = 300ms;
        t.restart_pause = 10ms;
        gateway::set_gateway_timings(t);
        base_.emplace("KESTRUN_SERVICE_BASE_URL", "https://svc.example");
        path_.emplace("PATH", "/usr/bin:/bin");
        record_.emplace("FAKE_GW_RECORD", record().string());
    }
    void TearDown() override {
        gateway::stop_gateway_processes(nullptr);
        record_.reset();
        path_.reset();
        base_.reset();
        GatewayTest::TearDown();
    }

    // The pid of this panel's gateway once it answers on its port.
    std::optional<int> answering_gateway() {
        for (int i = 0; i < 300; ++i) {
            if (gateway::check_gateway_ready(gateway::kGatewayPort).value_or(false)) {
                if (auto tracked = gateway::live_tracked_gateway()) return static_cast<int>(tracked->run.pid);
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    App app;

private:
    std::optional<ScopedEnv> base_, path_, record_;
};

}  // namespace kestrun::testing
