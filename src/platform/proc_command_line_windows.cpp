/*
 * Turns a process id into its arguments as UTF-8 words. process_command_line opens the process and
 * tries two readers in turn; either one signals failure with an empty optional, which moves
 * control to the next source or ends the call with nothing. Both readers work through one ntdll
 * function pointer that is looked up at run time. Whichever raw line arrives first goes to
 * split_command_line, which needs no access to the process.
 */
#include <windows.h>
#include <winternl.h>

#include <limits>

#include "platform/proc_scan.h"
#include "platform/windows/system.h"

// A process's command line: asked of the kernel (ProcessCommandLineInformation, Windows
// 8.1 and later), else read from the process's parameter block. Split into words by the
// rules the C runtime's argument parser uses.
namespace kestrun::platform {

using windows::UniqueHandle;

namespace {

constexpr auto kProcessCommandLineInformation = static_cast<PROCESSINFOCLASS>(60);

using QueryInformationProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// The lookup runs once, on the first call, and its result is kept even when it is null, so callers
// test for null before use.
QueryInformationProcess query_function() {
    static const auto function = reinterpret_cast<QueryInformationProcess>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return function;
}

std::optional<std::wstring> asked_of_kernel(HANDLE process) {
    const auto query = query_function();
    if (query == nullptr) return std::nullopt;
    ULONG size = 0;
    // This call has no room for an answer and is expected to fail; it is made for the size it
    // leaves behind. Its status is ignored, and a size still too small for the header means no
    // answer.
    query(process, kProcessCommandLineInformation, nullptr, 0, &size);
    if (size < sizeof(UNICODE_STRING)) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (query(process, kProcessCommandLineInformation, buffer.data(), size, &size) < 0) return std::nullopt;
    const auto* line = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    // Length counts bytes, so 10 bytes make 5 characters. The copy is needed because the
    // characters live in the local buffer.
    return std::wstring(line->Buffer, line->Length / sizeof(wchar_t));
}

template <class T>
bool read_process_memory(HANDLE process, const void* address, T& value) {
    // A short read counts as failure, so a half-filled structure is never used.
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, address, &value, sizeof value, &got) && got == sizeof value;
}

std::optional<std::wstring> read_from_parameters(HANDLE process) {
    const auto query = query_function();
    PROCESS_BASIC_INFORMATION basic{};
    if (query == nullptr || query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        basic.PebBaseAddress == nullptr) {
        return std::nullopt;
    }
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    // These pointers are addresses in the other process, so each step is copied over and not
    // dereferenced here: first the block, then its parameters, then the text.
    if (!read_process_memory(process, basic.PebBaseAddress, peb) || !read_process_memory(process, peb.ProcessParameters, parameters))
        return std::nullopt;
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    SIZE_T got = 0;
    if (!::ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(), parameters.CommandLine.Length, &got))
        return std::nullopt;
    line.resize(got / sizeof(wchar_t));
    return line;
}

// The first word ends at the first blank outside quotes, backslashes being plain; the
// others follow the 2n backslashes rule.
std::vector<std::string> split_command_line(const std::wstring& line) {
    std::vector<std::string> words;
    size_t i = 0;
    std::wstring word;
    bool quoted = false;
    for (; i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t')); ++i) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            word += line[i];
        }
    }
    // Pushed even when empty, so the result has at least one word.
    words.push_back(windows::to_utf8(word));
    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
        if (i >= line.size()) break;
        word.clear();
        quoted = false;
        while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            size_t backslashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++backslashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                // Three backslashes before a quote give one backslash and a literal quote; four
                // give two backslashes, and the quote opens or closes quoting.
                word.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    word += L'"';
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    word += L'"';  // "" inside quotes is one quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                word.append(backslashes, L'\\');
                // The test is repeated because the backslashes may have run up to a blank or the
                // end of the line.
                if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) word += line[i++];
            }
        }
        words.push_back(windows::to_utf8(word));
    }
    return words;
}

}  // namespace

std::optional<std::vector<std::string>> process_command_line(ProcessId pid) {
    // Checked before the cast, which would otherwise cut a larger id down to that of another
    // process.
    if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return std::nullopt;
    UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    // Memory reading serves only the fallback reader, so a refusal of that right still leaves the
    // kernel query possible.
    if (!process) process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process) return std::nullopt;
    auto line = asked_of_kernel(process.get());
    if (!line) line = read_from_parameters(process.get());
    if (!line) return std::nullopt;
    return split_command_line(*line);
}

}  // namespace kestrun::platform
