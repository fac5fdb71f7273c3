// The Windows credential store: one generic credential per (service, user name), its
// target "<user>.<service>", its user name the user name, its secret the text in UTF-16
// (as the system's own credential dialogs keep passwords). Kept on this computer only.
#include "platform/credential_store.h"
#include "platform/windows/system.h"

#include <wincred.h>

namespace kestrun::platform {

struct CredentialEntry::Store {};  // the store needs no connection

namespace {

// The one place the target name is built, so that read, write and remove address the same
// credential: service "mail" and user "ann" give "ann.mail".
std::wstring target_of(const std::string& service, const std::string& user) {
    return windows::to_wide(user + "." + service);
}

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
    if (service.empty() || user.empty()) return fail("service and user name must not be empty");
    return CredentialEntry(std::make_shared<Store>(), std::move(service), std::move(user));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
    CREDENTIALW* found = nullptr;
    if (!::CredReadW(target_of(service_, user_).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
        // A missing entry is an ordinary answer, an empty optional inside a successful result;
        // other errors become failures.
        if (::GetLastError() == ERROR_NOT_FOUND) return std::optional<std::string>();
        return fail(windows::last_error_text());
    }
    // The blob's size counts bytes and no terminator is relied on: 12 bytes make 6 wchar_t. The
    // copy is taken first because the system's buffer is wiped and freed next.
    std::wstring secret(reinterpret_cast<const wchar_t*>(found->CredentialBlob),
                        found->CredentialBlobSize / sizeof(wchar_t));
    ::SecureZeroMemory(found->CredentialBlob, found->CredentialBlobSize);
    ::CredFree(found);
    auto text = windows::to_utf8(secret);
    ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
    return std::optional<std::string>(std::move(text));
}

Status CredentialEntry::write(std::string_view secret) const {
    std::wstring target = target_of(service_, user_);
    std::wstring user = windows::to_wide(user_);
    std::wstring blob = windows::to_wide(secret);
    // The limit is in bytes of UTF-16, not in characters of the secret: 10 ASCII letters count as
    // 20 bytes.
    if (blob.size() * sizeof(wchar_t) > CRED_MAX_CREDENTIAL_BLOB_SIZE)
        return fail(windows::error_text(ERROR_INVALID_PARAMETER));
    // The struct only borrows pointers into target, user and blob, so these three must stay alive
    // and unresized until CredWriteW returns. Fields not set below stay zero.
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.UserName = user.data();
    credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const bool stored = ::CredWriteW(&credential, 0);
    // Taken straight after the write, before the wiping, so that no later call can replace the
    // code. It means something only when stored is false.
    const DWORD error = ::GetLastError();
    ::SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!stored) return fail(windows::error_text(error));
    return {};
}

Result<bool> CredentialEntry::remove() const {
    if (::CredDeleteW(target_of(service_, user_).c_str(), CRED_TYPE_GENERIC, 0)) return true;
    // Nothing to delete is reported as false, not as a failure, so removing an entry twice
    // succeeds both times.
    if (::GetLastError() == ERROR_NOT_FOUND) return false;
    return fail(windows::last_error_text());
}

}  // namespace kestrun::platform
