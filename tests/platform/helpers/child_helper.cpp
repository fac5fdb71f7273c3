// A child for the process tests, run as a list of steps:
//   out TEXT / err TEXT     write TEXT to standard output / error
//   nul                     write one NUL byte to standard output
//   env NAME                print NAME's value, or "<unset>"
//   cwd                     print the working folder
//   args                    print each of the remaining arguments as "[arg]" on a line, and stop
//   drain                   read standard input to its end
//   await FILE              go on once FILE exists
//   ready FILE              write "ready" to FILE
//   pid FILE                write our process id to FILE
//   grandchild FILE         start `child_helper pid FILE sleep` in our own tree (it shares
//                           our group, job and streams) and go on
//   detach FILE             start `child_helper sleep` detached, write its id to FILE
//   listen FILE             listen on a free loopback port, write "port id" to FILE
//   stops FILE              catch the stop signals; the stop writes the signal's number to
//                           FILE (core files allowed up to the hard limit, as a user's
//                           shell may allow them) and go on
//   hung-stops FILE         catch the stop signals with a stop that never ends (a gateway's
//                           stop that hangs); a later signal's forcing writes its number
//                           to FILE, and go on
//   thread                  start a thread that sleeps on, and go on
//   leader-exits            (Linux) end the first thread alone, another sleeping on: the
//                           process runs on with its leader shown as ended
//   sleep                   never return
//   spew TEXT               write TEXT to standard output again and again, never return
//   exit N                  end with code N
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#ifndef _WIN32
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;
#endif

#include "helper.h"
#include "platform/attached_child.h"
#include "support/loopback_listener.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signals.h"

namespace kestrun::testing::helper {

namespace {

using namespace std::chrono_literals;
using namespace kestrun::platform;

void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

[[noreturn]] void sleep_forever() {
    for (;;) std::this_thread::sleep_for(1h);
}

fs::path own_program() { return executable_path().value_or(fs::path()); }

std::string utf8(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The grandchild runs on a thread that waits for it, so it stays in our tree: attached on
// Windows (in our job), spawned as it is on Linux, where an attached child would lead a
// process group of its own and this one shares ours.
void start_grandchild(const std::string& file) {
#ifdef _WIN32
    std::thread([program = own_program(), file] { (void)run_attached(program, {"pid", file, "sleep"}); }).detach();
#else
    std::string program = own_program().string(), pid = "pid", path = file, sleep = "sleep";
    char* argv[] = {program.data(), pid.data(), path.data(), sleep.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
#endif
}

ProcessId start_detached() {
    Command command;
    command.program = utf8(own_program());
    command.args = {"sleep"};
    command.detached = true;
    command.out = Stream::Null;
    command.err = Stream::Null;
    auto child = spawn(command);
    return child ? child->pid() : 0;
}

// A detached copy of ourselves that sleeps with our standard output: it holds the write
// end of our capture's pipe after we end.
ProcessId start_output_holder() {
    Command command;
    command.program = utf8(own_program());
    command.args = {"sleep"};
    command.detached = true;
    command.out = Stream::Inherit;
    command.err = Stream::Null;
    auto child = spawn(command);
    return child ? child->pid() : 0;
}

// The listener stays open until the program ends.
std::optional<LoopbackListener> listener;

bool listen_and_publish(const std::string& file) {
    auto opened = LoopbackListener::open();
    if (!opened) return false;
    listener = std::move(*opened);
    return publish(file, std::to_string(listener->port()) + " " + std::to_string(current_process_id()));
}

}  // namespace

int helper_main(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& step = args[i];
        const std::string value = i + 1 < args.size() ? args[i + 1] : "";
        if (step == "out" || step == "err") {
            write_to(step == "out" ? stdout : stderr, value);
            ++i;
        } else if (step == "nul") {
            write_to(stdout, std::string(1, '\0'));
        } else if (step == "env") {
            write_to(stdout, env(value.c_str()).value_or("<unset>") + "\n");
            ++i;
        } else if (step == "cwd") {
            write_to(stdout, utf8(fs::current_path()) + "\n");
        } else if (step == "args") {
            for (size_t j = i + 1; j < args.size(); ++j) write_to(stdout, "[" + args[j] + "]\n");
            return 0;
        } else if (step == "drain") {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
        } else if (step == "await") {
            while (!fs::exists(path_of(value))) std::this_thread::sleep_for(5ms);
            ++i;
        } else if (step == "ready" || step == "pid") {
            if (!publish(value, step == "ready" ? std::string("ready") : std::to_string(current_process_id()))) return 1;
            ++i;
        } else if (step == "grandchild") {
            start_grandchild(value);
            ++i;
        } else if (step == "detach") {
            if (!publish(value, std::to_string(start_detached()))) return 1;
            ++i;
        } else if (step == "holder") {
            if (!publish(value, std::to_string(start_output_holder()))) return 1;
            ++i;
        } else if (step == "listen") {
            if (!listen_and_publish(value)) return 1;
            ++i;
        } else if (step == "stops") {
#ifndef _WIN32
            rlimit core{};
            ::getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
#endif
            catch_stop_signals([value](int signal) { (void)publish(value, std::to_string(signal)); });
            ++i;
        } else if (step == "hung-stops") {
            catch_stop_signals([](int) { sleep_forever(); },
                               [value](int signal) { (void)publish(value, std::to_string(signal)); });
            ++i;
        } else if (step == "thread") {
            std::thread([] { sleep_forever(); }).detach();
        } else if (step == "leader-exits") {
#ifndef _WIN32
            std::thread([] { sleep_forever(); }).detach();
            ::pthread_exit(nullptr);
#endif
        } else if (step == "sleep") {
            sleep_forever();
        } else if (step == "spew") {
            for (;;) write_to(stdout, value);
        } else if (step == "exit") {
            return std::stoi(value);
        } else {
            write_to(stderr, "child_helper: unknown step " + step + "\n");
            return 2;
        }
    }
    return 0;
}

}  // namespace kestrun::testing::helper
