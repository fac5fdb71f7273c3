/*
 * Probes Docker step by step, waits for its daemon and tries to start it. docker_status runs its
 * probes from the command to the daemon and returns at the first failure, so the fields set so far
 * tell how far it got. wait_for_docker repeats that check through the functions in DockerWaits,
 * which real_docker_waits binds to the steady clock, a thread sleep and docker_status.
 */
#include "sandbox/docker/status.h"

#include <thread>

#include "platform/text.h"
#include "sandbox/docker/docker_call.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

ordered_json DockerStatus::to_json() const {
    ordered_json out;
    out["installed"] = installed;
    out["version"] = version ? ordered_json(*version) : ordered_json(nullptr);
    out["running"] = running;
    out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
    return out;
}

std::chrono::milliseconds docker_probe_limit() {
    // A setting of zero falls back to the default instead of giving the probes no time at all.
    return std::chrono::seconds(settings::number("DOCKER_PROBE_TIMEOUT_SECS", settings::IfZero::UseDefault));
}

std::optional<std::string> run_probe(const platform::Command& command, std::chrono::milliseconds limit) {
    auto captured = run_within(command, limit);
    if (!captured || !captured->status.success()) return std::nullopt;
    return platform::trim_white_space(platform::utf8_lossy(captured->out));
}

DockerStatus docker_status(std::chrono::milliseconds limit, DockerFlavour flavour) {
    const auto& texts = docker_texts(flavour);
    DockerStatus status;
    status.version = run_probe(docker_command({"--version"}), limit);
    if (!status.version) {
        status.error = texts.not_found;
        return status;
    }
    status.installed = true;
    // From here on a failure keeps installed and version set, so the caller can tell a missing
    // plugin or a stopped daemon from a missing command.
    if (!run_probe(docker_command({"compose", "version"}), limit)) {
        status.error = texts.no_compose;
        return status;
    }
    if (!run_probe(docker_command({"info"}), limit)) {
        status.error = texts.not_running;
        return status;
    }
    status.running = true;
    return status;
}

DockerStatus docker_status() { return docker_status(docker_probe_limit()); }

DockerWaits real_docker_waits() {
    return {[] { return std::chrono::steady_clock::now(); },
            [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
            [] { return docker_status(); }};
}

// The limit is tested only between probes, in whole seconds rounded down. With a limit of 5, a 2 s
// interval and instant probes, it probes at 0, 2 and 4 s and gives up at 6 s.
bool wait_for_docker(uint64_t timeout_secs, const DockerWaits& waits) {
    const auto start = waits.now();
    auto elapsed_whole_seconds = [&] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(waits.now() - start).count());
    };
    if (elapsed_whole_seconds() >= timeout_secs) return false;
    while (true) {
        if (waits.status().running) return true;
        waits.sleep(waits.interval);
        if (elapsed_whole_seconds() >= timeout_secs) return false;
    }
}

Result<std::string> start_docker(DockerFlavour flavour, AptAccess access) {
    const auto attempts = docker_start_attempts(flavour, access);
    std::optional<std::string> why;  // the last attempt that could not run or was ended
    for (const auto& attempt : attempts) {
        auto ran = run_docker_captured(attempt.command);
        if (ran && ran->status.success()) return std::string(docker_texts(flavour).starting);
        // An attempt that ran but exited with an error leaves the reason alone, so one noted
        // earlier still reaches the failure text.
        if (!ran) why = ran.error();
    }
    return fail(docker_start_failure(flavour, attempts, why));
}

Result<std::string> start_docker() { return start_docker(docker_flavour(), default_apt_access()); }

std::string docker_install_instructions() { return docker_install_instructions_for(docker_flavour()); }

}  // namespace kestrun::sandbox
