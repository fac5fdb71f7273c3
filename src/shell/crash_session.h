#pragma once
// The crash-session credential: the unlocked account key the interface keeps in the
// user's credential store, so that a panel restarted after a crash (or started again
// while signed in) need not ask for the wallet password. Never logged.
#include <optional>
#include <string>

#include "shell/outcome.h"

namespace kestrun::shell {

inline constexpr const char* kCrashSessionService = "kestrun-panel";
inline constexpr const char* kCrashSessionUser = "crash-session";
// The file an older version kept the session in; deleted whenever a credential is saved.
inline constexpr const char* kLegacySessionFile = "kestrun-session.dat";

// The stored text, or nothing when there is no entry.
Result<std::optional<std::string>> load_crash_session();
Status save_crash_session(const std::string& data);
// An absent entry is not an error.
Status clear_crash_session();

}  // namespace kestrun::shell
