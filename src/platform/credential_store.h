#pragma once
// The user's credential store: one secret per (service, user name) pair, kept by the
// Secret Service (gnome-keyring, KWallet...) through libsecret. Items carry the attributes
// "service" and "username", so `secret-tool lookup service S username U` finds them too.
// There is no file fallback: without a reachable Secret Service every call fails.
//
// Secrets pass through here as plain strings; callers must never log them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

class CredentialEntry {
public:
    // Connects to the Secret Service for the entry `service`/`user`. Fails with the
    // store's text when no Secret Service answers or a name is empty.
    static Result<CredentialEntry> open(std::string service, std::string user);

    // The stored secret, or nothing when the store has no such entry.
    Result<std::optional<std::string>> read() const;

    // Stores the secret in the default collection, replacing a previous one.
    Status write(std::string_view secret) const;

    // Deletes the entry. True when something was deleted, false when there was none.
    Result<bool> remove() const;

    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

private:
    struct Store;  // the connection to the store, shared by copies of the entry
    CredentialEntry(std::shared_ptr<Store> store, std::string service, std::string user)
        : store_(std::move(store)), service_(std::move(service)), user_(std::move(user)) {}

    std::shared_ptr<Store> store_;
    std::string service_;
    std::string user_;
};

}  // namespace kestrun::platform
