// The second process of the Windows platform tests. Each command does one thing with the
// platform layer and reports on standard output:
//   replace PATH CHAR COUNT      writes PATH atomically COUNT times, 4096 x CHAR each
//   hold-lock PATH              takes the file lock, prints "held", keeps it until stdin ends
//   try-lock PATH               exit 0 when the lock was free, 3 when another holds it
//   credential-write SERVICE USER SECRET / credential-read SERVICE USER / credential-remove SERVICE USER
//   instance FOLDER LINE        exit 10 when it took the lock, else prints the holder's answer to LINE
#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/single_instance.h"
#include "platform/windows/system.h"

namespace {

using namespace kestrun::platform;

void wait_for_end_of_input() {
    char c;
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
    }
}

int run(const std::vector<std::string>& a) {
    const auto& command = a.at(0);
    if (command == "replace") {
        const int count = std::stoi(a.at(3));
        for (int i = 0; i < count; ++i)
            if (!write_file_atomically(fs::path(windows::to_wide(a.at(1))), std::string(4096, a.at(2).at(0)))) return 1;
        return 0;
    }
    if (command == "hold-lock") {
        auto lock = FileLock::acquire(fs::path(windows::to_wide(a.at(1))));
        if (!lock) return 1;
        std::cout << "held" << std::endl;
        wait_for_end_of_input();
        return 0;
    }
    if (command == "try-lock") {
        auto lock = FileLock::try_acquire(fs::path(windows::to_wide(a.at(1))));
        if (!lock) return 1;
        return lock->has_value() ? 0 : 3;
    }
    if (command.starts_with("credential-")) {
        auto entry = CredentialEntry::open(a.at(1), a.at(2));
        if (!entry) return 1;
        if (command == "credential-write") return entry->write(a.at(3)) ? 0 : 1;
        if (command == "credential-remove") return entry->remove().value_or(false) ? 0 : 4;
        auto secret = entry->read();
        if (!secret) return 1;
        std::cout << secret->value_or("<none>") << std::endl;
        return 0;
    }
    if (command == "instance") {
        auto lock = InstanceLock::open(fs::path(windows::to_wide(a.at(1))));
        if (!lock) return 1;
        if ((*lock)->try_take()) return 10;
        auto answer = (*lock)->ask_holder(a.at(2), std::chrono::seconds(20));
        std::cout << answer.value_or("<no answer>") << std::endl;
        return 0;
    }
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(windows::to_utf8(argv[i]));
    if (args.empty()) return 2;
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "platform_child: %s\n", e.what());
        return 2;
    }
}
