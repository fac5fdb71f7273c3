// A child for the process tests, run as a list of steps:
//   out TEXT / err TEXT     write TEXT to standard output / error
//   env NAME                print NAME's value, or "<unset>"
//   cwd                     print the working folder
//   args                    print each of the remaining arguments on a line, and stop
//   drain                   read standard input to its end
//   await FILE              return once FILE exists
//   ready FILE              write "ready" to FILE
//   grandchild FILE         start `child_helper sleep`, write its id to FILE
//   detach FILE             start `child_helper sleep` detached, write its id to FILE
//   listen FILE             listen on a free loopback port, write "port id" to FILE
//   sleep                   never return
//   exit N                  end with code N
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/system.h"

namespace {

using namespace kestrun::platform;

void write_to(DWORD which, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Written whole under another name first, so a reader never sees half of it.
void publish(const std::wstring& file, const std::string& text) {
    const std::wstring partial = file + L".partial";
    std::ofstream(std::filesystem::path(partial), std::ios::binary) << text;
    ::MoveFileExW(partial.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// Our own program with "sleep", started by CreateProcessW directly, in our job if any.
DWORD start_sleeper(DWORD flags) {
    std::wstring line = L"\"" + own_path() + L"\" sleep";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(own_path().c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &info,
                          &started))
        return 0;
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return started.dwProcessId;
}

DWORD start_detached() {
    Command command;
    command.program = windows::to_utf8(own_path());
    command.args = {"sleep"};
    command.detached = true;
    auto child = spawn(command);
    return child ? static_cast<DWORD>(child->pid()) : 0;
}

[[noreturn]] void sleep_forever() {
    for (;;) ::Sleep(INFINITE);
}

void listen_and_publish(const std::wstring& file) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    publish(file, std::to_string(::ntohs(address.sin_port)) + " " + std::to_string(::GetCurrentProcessId()));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        const std::wstring value = i + 1 < argc ? argv[i + 1] : L"";
        if (step == L"out" || step == L"err") {
            write_to(step == L"out" ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, windows::to_utf8(value));
            ++i;
        } else if (step == L"env") {
            const auto found = env(windows::to_utf8(value).c_str());
            write_to(STD_OUTPUT_HANDLE, found.value_or("<unset>") + "\n");
            ++i;
        } else if (step == L"cwd") {
            wchar_t folder[MAX_PATH];
            const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, folder);
            write_to(STD_OUTPUT_HANDLE, windows::to_utf8(std::wstring(folder, length)) + "\n");
        } else if (step == L"args") {
            for (int j = i + 1; j < argc; ++j) write_to(STD_OUTPUT_HANDLE, "[" + windows::to_utf8(argv[j]) + "]\n");
            return 0;
        } else if (step == L"drain") {
            char buffer[256];
            DWORD got = 0;
            while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            }
        } else if (step == L"await") {
            while (::GetFileAttributesW(value.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(5);
            ++i;
        } else if (step == L"grandchild" || step == L"detach") {
            const DWORD pid = step == L"grandchild" ? start_sleeper(0) : start_detached();
            publish(value, std::to_string(pid));
            ++i;
        } else if (step == L"ready") {
            publish(value, "ready");
            ++i;
        } else if (step == L"listen") {
            listen_and_publish(value);
            ++i;
        } else if (step == L"sleep") {
            sleep_forever();
        } else if (step == L"exit") {
            return std::stoi(value);
        }
    }
    return 0;
}
