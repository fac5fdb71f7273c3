#pragma once
// The crash-session credential: the unlocked account key the interface keeps in the
// user's credential store, so that a panel restarted after a crash (or started again
// while signed in) need not ask for the wallet password. Never logged.
//
// The commands run on the window's thread, and the store answers over D-Bus, which waits
// up to 25 seconds for a stuck keyring. So each call goes to one credential thread, in
// order, and the command waits for it at most CREDENTIAL_CALL_TIMEOUT_MS (2000 ms); past
// that it answers an error and the call finishes on that thread unobserved.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/outcome.h"

namespace kestrun::shell {

inline constexpr const char* kCrashSessionService = "kestrun-panel";
inline constexpr const char* kCrashSessionUser = "crash-session";
// The file an older version kept the session in; deleted whenever a credential is saved.
inline constexpr const char* kLegacySessionFile = "kestrun-session.dat";

// The three operations on the store, each answering its command's own error texts; tests
// put a slow or failing store in their place.
struct CrashSessionStore {
    std::function<Result<std::optional<std::string>>()> load;
    std::function<Status(const std::string& data)> save;
    std::function<Status()> clear;
};
// The user's credential store.
CrashSessionStore credential_crash_session_store();

struct CrashSessionCalls {
    CrashSessionStore store = credential_crash_session_store();
    std::chrono::milliseconds bound{0};  // 0: the setting CREDENTIAL_CALL_TIMEOUT_MS
};

// The stored text, or nothing when there is no entry.
Result<std::optional<std::string>> load_crash_session(const CrashSessionCalls& calls = {});
Status save_crash_session(const std::string& data, const CrashSessionCalls& calls = {});
// An absent entry is not an error.
Status clear_crash_session(const CrashSessionCalls& calls = {});

}  // namespace kestrun::shell
