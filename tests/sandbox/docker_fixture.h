#pragma once
// A scratch environment whose PATH holds only the fake `docker`, `systemctl`, `service`
// and `curl`
// (tests/fakes/fake-docker), answering from a scenario folder in the scratch tree.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "gateway/timings.h"
#include "support/test_env.h"

namespace kestrun::testing {

struct Answer {
    std::string out;
    int exit = 0;
    std::string err = "";
    int delay_ms = 0;
};

class DockerEnv : public ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        fs::create_directories(bin());
        fs::create_directories(scenario());
        for (const char* name : {"docker", "systemctl", "service", "curl"}) fs::create_symlink(fake_program("fake-docker"), bin() / name);
        setenv("PATH", bin().c_str(), 1);
        setenv("FAKE_DOCKER_SCENARIO", scenario().c_str(), 1);
        // The daemon's configuration in the scratch home, never the system's /etc/docker.
        setenv("KESTRUN_DOCKER_DAEMON_CONFIG_PATH", (home() / ".docker/daemon.json").c_str(), 1);
        unsetenv("DRUMVALE_WORKSPACE_DIR");
        // Starting and creating a container stop the native gateway: no waits for it here.
        saved_timings_ = gateway::gateway_timings();
        auto quick = saved_timings_;
        quick.stop_settle = quick.stop_release = std::chrono::milliseconds(0);
        quick.stop_probe = std::chrono::milliseconds(100);
        gateway::set_gateway_timings(quick);
    }
    void TearDown() override {
        gateway::set_gateway_timings(saved_timings_);
        if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
        unsetenv("FAKE_DOCKER_SCENARIO");
        unsetenv("KESTRUN_DOCKER_DAEMON_CONFIG_PATH");
        ScratchEnv::TearDown();
    }

public:
    fs::path bin() const { return root / "bin"; }
    fs::path scenario() const { return root / "docker-scenario"; }

    // How the fake answers `verb` ("version", "compose-version", "info", "images",
    // "build", "load", "systemctl-user-start", "curl"...): on every call, or on the
    // `nth` call only.
    void answer(const std::string& verb, const Answer& a, int nth = 0) {
        const auto dir = scenario() / (nth ? verb + "." + std::to_string(nth) : verb);
        fs::create_directories(dir);
        write_text(dir / "stdout", a.out);
        write_text(dir / "stderr", a.err);
        write_text(dir / "exit", std::to_string(a.exit));
        if (a.delay_ms) write_text(dir / "delay_ms", std::to_string(a.delay_ms));
        else fs::remove(dir / "delay_ms");
    }
    void fail(const std::string& verb, int nth = 0) { answer(verb, {"", 1, "failed"}, nth); }
    void remove_program(const std::string& name) { fs::remove(bin() / name); }

    // The calls made so far: {program, verb, args, cwd, env (DRUMVALE_* only)}.
    std::vector<json> calls() const {
        std::vector<json> out;
        std::ifstream in(scenario() / "calls.jsonl");
        std::string line;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::string> verbs() const {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c["verb"]);
        return out;
    }

private:
    std::optional<std::string> saved_path_;
    gateway::GatewayTimings saved_timings_;
};

}  // namespace kestrun::testing
