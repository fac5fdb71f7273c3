// The credential store on the Secret Service: the entry holds a connection shared by its
// copies; the libsecret calls themselves are keyring_linux.h's.
#include "platform/credential_store.h"

#include "platform/keyring_linux.h"

namespace kestrun::platform {

struct CredentialEntry::Store {
    KeyringConnection* connection;
    explicit Store(KeyringConnection* c) : connection(c) {}
    ~Store() { keyring_disconnect(connection); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
};

Result<CredentialEntry> CredentialEntry::open(std::string service, std::string user) {
    if (service.empty() || user.empty()) return fail("service and user name must not be empty");
    auto connection = TRY(keyring_connect());
    return CredentialEntry(std::make_shared<Store>(connection), std::move(service), std::move(user));
}

Result<std::optional<std::string>> CredentialEntry::read() const {
    return keyring_lookup(store_->connection, service_, user_);
}

Status CredentialEntry::write(std::string_view secret) const {
    return keyring_store(store_->connection, service_, user_, secret);
}

Result<bool> CredentialEntry::remove() const { return keyring_clear(store_->connection, service_, user_); }

}  // namespace kestrun::platform
