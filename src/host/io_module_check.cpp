#include "host/io_module_check.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "host/module_path.h"
#include "platform/io_module.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "shell/process_roles.h"

namespace kestrun::host {

namespace {

// The child only opens a module; past this it is taken as hung and left out of account.
constexpr std::chrono::seconds kCheckLimit{30};

constexpr std::string_view kLinePrefix = "[Panel] cannot load the io module: ";

// The line to relay: the child's own, else one made of how it ended.
std::string failure_line(const platform::Captured& captured) {
    const auto start = captured.err.find(kLinePrefix);
    if (start != std::string::npos) {
        const auto end = captured.err.find('\n', start);
        return captured.err.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return std::string(kLinePrefix) + "the check ended with " + captured.status.describe();
}

void run_check(const std::function<void(int)>& failed) {
    auto exe = platform::executable_path();
    if (!exe) return;
    platform::Command command;
    command.program = exe->string();
    command.args = {std::string(kCheckIoModuleSwitch)};
    command.out = platform::Stream::Null;
    auto child = platform::spawn(command);
    if (!child) {
        std::fprintf(stderr, "[Panel] cannot check the io module: %s\n", child.error().c_str());
        return;
    }
    auto captured = child->wait_captured(std::chrono::steady_clock::now() + kCheckLimit, {.out = 0, .err = 4096});
    if (!captured || captured->cut) {
        child->kill_tree();
        return;
    }
    if (captured->status.success()) return;
    failed(shell::cannot_start_here(failure_line(*captured)));
}

}  // namespace

void place_io_module() {
    if (auto path = module_path(platform::kIoModuleFile)) platform::set_io_module_path(*path);
}

int check_io_module() {
    // The loader writes the line itself, the first time it fails.
    return platform::load_io_module() ? 0 : shell::kCannotStartHereExit;
}

std::jthread start_io_module_check(std::function<void(int exit_code)> failed) {
    if (!platform::io_module_separate()) return {};
    return std::jthread([failed = std::move(failed)] { run_check(failed); });
}

}  // namespace kestrun::host
