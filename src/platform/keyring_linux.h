#pragma once
// The Secret Service calls behind CredentialEntry (credential_store_linux.cpp), libsecret's
// only users. Items carry the attributes "service" and "username" and are matched by those
// two alone; values are stored as text/plain in the default collection.
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

struct KeyringConnection;  // a connection to the Secret Service

// Connects to the store; the store's text when no Secret Service answers.
Result<KeyringConnection*> keyring_connect();
void keyring_disconnect(KeyringConnection* connection);

// The secret stored for service/user, nothing when there is none.
Result<std::optional<std::string>> keyring_lookup(KeyringConnection* connection, const std::string& service,
                                                  const std::string& user);
// Stores the secret, replacing a previous one.
Status keyring_store(KeyringConnection* connection, const std::string& service, const std::string& user,
                     std::string_view secret);
// Deletes the item: true when something was deleted.
Result<bool> keyring_clear(KeyringConnection* connection, const std::string& service, const std::string& user);

}  // namespace kestrun::platform
