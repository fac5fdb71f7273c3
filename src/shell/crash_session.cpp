/*
 * Keeps the crash-session credential behind three replaceable functions and runs each of them
 * through the credential thread with a time limit. The public functions hand bounded the store's
 * function together with the opening words of the answer given when time runs out. The real
 * store's functions open the entry anew for each operation, so they share no state between calls.
 */
#include "shell/crash_session.h"

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "platform/paths.h"
#include "shell/settings.h"

namespace kestrun::shell {

namespace {

Result<platform::CredentialEntry> open_entry() {
    auto entry = platform::CredentialEntry::open(kCrashSessionService, kCrashSessionUser);
    if (!entry) return fail(fmt::format("Failed to create keyring entry: {}", entry.error()));
    return entry;
}

// Runs on the calling thread, outside the time limit. A missing temporary folder or a failed
// removal is passed over, so a leftover file cannot stop a save.
void delete_legacy_session_file() {
    auto dir = platform::user_temp_dir();
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove(*dir / kLegacySessionFile, ignored);
}

// A bound of 500 ms is used as it is; zero or a negative one falls back to the setting.
std::chrono::milliseconds bound_of(const CrashSessionCalls& calls) {
    if (calls.bound.count() > 0) return calls.bound;
    return settings::milliseconds("CREDENTIAL_CALL_TIMEOUT_MS", settings::IfZero::UseDefault);
}

// Runs `call` on the credential thread and waits for it at most the bound; past it, the
// answer is `late` followed by what happened.
template <class T>
Result<T> bounded(const CrashSessionCalls& calls, std::function<Result<T>()> call, std::string_view late) {
    return platform::call_credential_store<T>(std::move(call), bound_of(calls), late);
}

}  // namespace

CrashSessionStore credential_crash_session_store() {
    CrashSessionStore store;
    store.load = []() -> Result<std::optional<std::string>> {
        auto entry = TRY(open_entry());
        auto secret = entry.read();
        if (!secret) return fail(fmt::format("Failed to read from credential store: {}", secret.error()));
        return secret;
    };
    store.save = [](const std::string& data) -> Status {
        auto entry = TRY(open_entry());
        if (auto stored = entry.write(data); !stored) {
            return fail(fmt::format("Failed to save to credential store: {}", stored.error()));
        }
        return {};
    };
    store.clear = []() -> Status {
        auto entry = TRY(open_entry());
        if (auto removed = entry.remove(); !removed) {
            return fail(fmt::format("Failed to clear credential: {}", removed.error()));
        }
        return {};
    };
    return store;
}

Result<std::optional<std::string>> load_crash_session(const CrashSessionCalls& calls) {
    return bounded<std::optional<std::string>>(calls, calls.store.load, "Failed to read from credential store: ");
}

Status save_crash_session(const std::string& data, const CrashSessionCalls& calls) {
    delete_legacy_session_file();
    // The lambda owns copies of the function and the text: past the bound the call may still be
    // running when the caller's references are gone.
    return bounded<void>(
        calls, [save = calls.store.save, data] { return save(data); }, "Failed to save to credential store: ");
}

Status clear_crash_session(const CrashSessionCalls& calls) {
    return bounded<void>(calls, calls.store.clear, "Failed to clear credential: ");
}

}  // namespace kestrun::shell
