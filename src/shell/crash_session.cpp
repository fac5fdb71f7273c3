#include "shell/crash_session.h"

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "platform/paths.h"

namespace kestrun::shell {

namespace {

Result<platform::CredentialEntry> open_entry() {
    auto entry = platform::CredentialEntry::open(kCrashSessionService, kCrashSessionUser);
    if (!entry) return fail(fmt::format("Failed to create keyring entry: {}", entry.error()));
    return entry;
}

void delete_legacy_session_file() {
    auto dir = platform::user_temp_dir();
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove(*dir / kLegacySessionFile, ignored);
}

}  // namespace

Result<std::optional<std::string>> load_crash_session() {
    auto entry = TRY(open_entry());
    auto secret = entry.read();
    if (!secret) return fail(fmt::format("Failed to read from credential store: {}", secret.error()));
    return secret;
}

Status save_crash_session(const std::string& data) {
    delete_legacy_session_file();
    auto entry = TRY(open_entry());
    if (auto stored = entry.write(data); !stored) {
        return fail(fmt::format("Failed to save to credential store: {}", stored.error()));
    }
    return {};
}

Status clear_crash_session() {
    auto entry = TRY(open_entry());
    if (auto removed = entry.remove(); !removed) {
        return fail(fmt::format("Failed to clear credential: {}", removed.error()));
    }
    return {};
}

}  // namespace kestrun::shell
