#pragma once
// Every Docker command the panel runs, under a time limit: a Docker that hangs (a wedged
// daemon, a lost socket) never holds a command, and a call past its limit is ended with
// its whole process group (a CLI plugin such as compose runs as a child of `docker`).
// A call still running when the panel ends is ended then (shell/runners.h, run_within).
#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/process.h"

namespace kestrun::sandbox {

// The limit of an ordinary call (ps, stats, inspect, start, stop, restart, logs, rm,
// images, compose up; the service's start attempts, the mirror's install and the China
// network probe's curl): DOCKER_CALL_TIMEOUT_MS.
std::chrono::milliseconds docker_call_limit();
// The limit of an image build or load: DOCKER_IMAGE_TIMEOUT_MS.
std::chrono::milliseconds docker_image_limit();

// `docker` with these arguments, one each.
platform::Command docker_command(std::initializer_list<std::string_view> args);

// "Docker did not answer within {limit}: `{program} {first words}` was ended" ("docker ps",
// "docker compose up", "pkexec systemctl start", "sudo install").
std::string docker_timed_out_text(const platform::Command& command, std::chrono::milliseconds limit);

// Runs the command under `limit` (run_within) and answers as command_output does ("Command
// failed: {stderr}\n{stdout}", the trimmed output), "Failed to execute command: {}" when it
// cannot start; past the limit the time-out text above.
Result<std::string> run_docker(const platform::Command& command, std::chrono::milliseconds limit = docker_call_limit());

// The captured run, for callers that judge the exit themselves: the error is the system's
// start error or the time-out text.
Result<platform::Captured> run_docker_captured(const platform::Command& command,
                                               std::chrono::milliseconds limit = docker_call_limit());

}  // namespace kestrun::sandbox
