/*
 * Launches the helper with pipes on its standard input and output, so that a test can talk to it
 * line by line. A failed launch throws nothing: process_ stays null, and wait() then answers
 * 0xFFFFFFFF, as it does on a timeout. The child sees the end of its input after close_input(),
 * and read_line() sees the end of the output once no process holds the write end.
 */
#include "helper_process.h"

#include "platform/windows/system.h"
#include "support/test_env.h"

namespace kestrun::testing {

namespace {

// One argument quoted the way the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes escape only before a quote, so a run is held back until the next character
        // is known: one backslash and a quote become three backslashes and a quote, while a\b
        // keeps its single one.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // The closing quote follows, so a trailing run is doubled; otherwise the last backslash would
    // escape that quote.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

HelperProcess::HelperProcess(const std::vector<std::string>& args) {
    const auto program = fake_program("platform_child");
    std::wstring line = quoted(program.native());
    for (const auto& arg : args) line += L" " + quoted(platform::windows::to_wide(arg));

    // Both pipes start out inheritable and our ends are taken back below: a child with its own
    // copy of input_ would never see its input end.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!::CreatePipe(&child_in, &input_, &inherit, 0) || !::CreatePipe(&output_, &child_out, &inherit, 0)) return;
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &info)) {
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        pid_ = info.dwProcessId;
    }
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
}

HelperProcess::~HelperProcess() {
    close_input();
    if (process_ != nullptr) {
        if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) ::TerminateProcess(process_, 1);
        ::CloseHandle(process_);
    }
    if (output_ != nullptr) ::CloseHandle(output_);
}

std::string HelperProcess::read_line() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (::ReadFile(output_, &c, 1, &got, nullptr) && got == 1 && c != '\n') {
        if (c != '\r') line += c;
    }
    return line;
}

void HelperProcess::close_input() {
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
}

DWORD HelperProcess::wait() {
    if (process_ == nullptr || ::WaitForSingleObject(process_, 120000) != WAIT_OBJECT_0) return 0xFFFFFFFF;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
}

std::pair<DWORD, std::string> run_helper(const std::vector<std::string>& args) {
    HelperProcess helper(args);
    helper.close_input();
    std::string out, line;
    while (!(line = helper.read_line()).empty()) out += line + "\n";
    // The output is drained before the wait, because a child blocked on a full pipe would not
    // exit.
    return {helper.wait(), out};
}

}  // namespace kestrun::testing
