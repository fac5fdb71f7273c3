#pragma once
// Whether Docker is usable: three probes of the `docker` command found on the search
// path (the command, its compose plugin, the daemon), each under a time limit; waiting
// for the daemon; starting it; the install instructions.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "platform/process.h"
#include "sandbox/docker/flavour.h"

namespace kestrun::sandbox {

// Serialised as {installed, version, running, error}, in that order.
struct DockerStatus {
    bool installed = false;
    std::optional<std::string> version;  // the trimmed line of `docker --version`
    bool running = false;
    std::optional<std::string> error;  // the first failed probe's message

    ordered_json to_json() const;
};

// The limit of each probe: the setting DOCKER_PROBE_TIMEOUT_SECS.
std::chrono::milliseconds docker_probe_limit();

// Runs `command` under `limit`. Its trimmed standard output when it exited with 0;
// nothing when it could not start, failed, or ran past the limit (its process group is
// then killed).
std::optional<std::string> run_probe(const platform::Command& command, std::chrono::milliseconds limit);

// `docker --version`, `docker compose version`, `docker info`, stopping at the first
// that fails, worded for the flavour (this system's by default). Never fails.
DockerStatus docker_status(std::chrono::milliseconds limit, DockerFlavour flavour = docker_flavour());
DockerStatus docker_status();

// What wait_for_docker uses of the world; tests replace the clock, the sleep and the probe.
struct DockerWaits {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<DockerStatus()> status;
    std::chrono::milliseconds interval{2000};
};
DockerWaits real_docker_waits();

// True once a probe finds the daemon running; false when `timeout_secs` whole seconds
// have passed (0: at once, without probing). The probes' own time counts.
bool wait_for_docker(uint64_t timeout_secs, const DockerWaits& waits);

// Runs the flavour's start attempts in order; the first that exits with 0 answers
// "Docker starting..." (Docker Desktop: "Docker Desktop starting..."), else the
// flavour's failure text, which says why when an attempt could not run or was ended at
// its limit (docker_call.h). Each attempt has the ordinary call's limit.
Result<std::string> start_docker(DockerFlavour flavour, AptAccess access);
Result<std::string> start_docker();

// This system's install steps (flavour.h).
std::string docker_install_instructions();

}  // namespace kestrun::sandbox
