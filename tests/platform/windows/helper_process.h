#pragma once
// Starts the helper program (tests/platform/windows/helpers/platform_child.cpp) as a
// second process with pipes for its standard input and output, for the tests that need
// two processes: locks, credentials, single instance, concurrent writers.
#include <windows.h>

#include <string>
#include <vector>

namespace kestrun::testing {

class HelperProcess {
public:
    // Runs platform_child.exe with `args` (each quoted for the command line).
    explicit HelperProcess(const std::vector<std::string>& args);
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    // One line of its output without the line end; empty at the end of the output.
    std::string read_line();
    // Closes its standard input: the helper's signal to finish.
    void close_input();
    // Waits for its exit (up to two minutes) and answers the exit code.
    DWORD wait();

private:
    HANDLE process_ = nullptr;
    HANDLE input_ = nullptr;   // our end of its standard input
    HANDLE output_ = nullptr;  // our end of its standard output
    DWORD pid_ = 0;
};

// Runs the helper to its end and answers its exit code and its whole output.
std::pair<DWORD, std::string> run_helper(const std::vector<std::string>& args);

}  // namespace kestrun::testing
