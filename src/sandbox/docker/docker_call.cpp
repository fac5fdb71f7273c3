/*
 * Builds docker command lines and runs them under a time limit, turning the outcome into an error
 * text or a result. Both runners go through run_within and give a time-out the same wording; they
 * differ in whether the exit is judged here or left to the caller.
 */
#include "sandbox/docker/docker_call.h"

#include <fmt/format.h>
#include <span>

#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::sandbox {

std::chrono::milliseconds docker_call_limit() {
    // A setting of 0 falls back to the default, so it cannot be used to switch the limit off.
    return settings::milliseconds("DOCKER_CALL_TIMEOUT_MS", settings::IfZero::UseDefault);
}

std::chrono::milliseconds docker_image_limit() {
    return settings::milliseconds("DOCKER_IMAGE_TIMEOUT_MS", settings::IfZero::UseDefault);
}

platform::Command docker_command(std::initializer_list<std::string_view> args) {
    auto command = hidden_command("docker");
    for (auto a : args) command.arg(std::string(a));
    return command;
}

std::string docker_timed_out_text(const platform::Command& command, std::chrono::milliseconds limit) {
    // The program and its verb ("docker ps", "docker compose up"), through sudo or pkexec the
    // program they run too ("pkexec systemctl start"): never an id, a path or a format.
    std::string call = command.program;
    std::span<const std::string> args = command.args;
    // Looks past the elevation program: "sudo -n systemctl start --no-block docker" drops -n,
    // takes "systemctl" and then "start", giving "sudo systemctl start".
    if (call == "sudo" || call == "pkexec") {
        while (!args.empty() && args.front().starts_with('-')) args = args.subspan(1);  // sudo -n
        if (!args.empty()) {
            call += " " + args.front();
            args = args.subspan(1);
        }
    }
    // Takes one word, or two for compose: "docker compose up -d" gives "docker compose up". A
    // leading option is left out.
    if (!args.empty() && !args[0].starts_with('-')) {
        call += " " + args[0];
        if (args[0] == "compose" && args.size() > 1) call += " " + args[1];
    }
    return fmt::format("Docker did not answer within {}: `{}` was ended", describe_run_limit(limit), call);
}

// A command that ran and exited with a failure code still comes back as a captured run, not as an
// error.
Result<platform::Captured> run_docker_captured(const platform::Command& command, std::chrono::milliseconds limit) {
    auto ran = run_within(command, limit);
    if (ran) return std::move(*ran);
    if (ran.error().kind == RunErrorKind::TimedOut) return fail(docker_timed_out_text(command, limit));
    return fail(ran.error().text);
}

Result<std::string> run_docker(const platform::Command& command, std::chrono::milliseconds limit) {
    auto ran = run_within(command, limit);
    // Tested before the general error, so that a time-out is not reported as a command that could
    // not be executed.
    if (!ran && ran.error().kind == RunErrorKind::TimedOut) return fail(docker_timed_out_text(command, limit));
    if (!ran) return fail(fmt::format("Failed to execute command: {}", ran.error().text));
    return command_output(*ran);
}

}  // namespace kestrun::sandbox
