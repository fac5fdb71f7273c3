#pragma once
// A scratch environment whose PATH holds only the fake `docker`, `systemctl`, `service`
// and `curl`
// (tests/fakes/fake-docker), answering from a scenario folder in the scratch tree.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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
        // Whatever a failed test left of a hung call goes with it.
        for (long group : live_call_groups()) ::kill(static_cast<pid_t>(-group), SIGKILL);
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
    // `verb` never answers: the fake and a child of its own wait until their group is killed.
    void hang(const std::string& verb, int nth = 0) {
        const auto dir = scenario() / (nth ? verb + "." + std::to_string(nth) : verb);
        fs::create_directories(dir);
        write_text(dir / "hang", "");
    }

    // The process groups of the calls recorded so far that still hold a live process
    // (zombies waiting for a parent to reap them do not count): read from /proc by group.
    std::vector<long> live_call_groups() const {
        std::vector<long> groups;
        for (const auto& c : calls()) groups.push_back(c.value("pgid", 0L));
        std::vector<long> live;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // A process may end while it is read: C streams, which answer a failed read
            // with nothing rather than an exception.
            std::string stat(512, '\0');
            FILE* file = std::fopen((entry.path() / "stat").c_str(), "r");
            if (!file) continue;
            stat.resize(std::fread(stat.data(), 1, stat.size() - 1, file));
            std::fclose(file);
            const auto end = stat.rfind(')');
            if (end == std::string::npos) continue;
            char state = 0;
            long parent = 0, group = 0;
            if (std::sscanf(stat.c_str() + end + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
            if (state == 'Z' || state == 'X') continue;
            for (long g : groups) {
                if (g > 1 && g == group) live.push_back(group);
            }
        }
        return live;
    }
    // live_call_groups once the kills have landed (SIGKILL is delivered at once; the bound
    // is reached only by a fault).
    std::vector<long> call_groups_left() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        auto live = live_call_groups();
        while (!live.empty() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            live = live_call_groups();
        }
        return live;
    }
    void remove_program(const std::string& name) { fs::remove(bin() / name); }
    // The fake under one more name ("install", "sudo", "pkexec").
    void link_fake(const std::string& name) { fs::create_symlink(fake_program("fake-docker"), bin() / name); }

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
