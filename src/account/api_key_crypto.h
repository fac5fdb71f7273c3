#pragma once
// Encryption of stored API keys. The stored form is standard Base64 of a 12-byte nonce,
// the AES-256-GCM ciphertext and the 16-byte tag. The AES key is
//   HMAC-SHA-256(installation secret, label || wallet address as given)
// where the installation secret is 32 random bytes made once and kept in the user's
// credential store (service "kestrun-panel", user "api-key-secret"), so the key cannot be
// computed from the public wallet address alone. Neither the secret nor a key is logged.
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::account {

using InstallationSecret = std::array<unsigned char, 32>;
using ApiKeyAesKey = std::array<unsigned char, 32>;

// Where encryption takes its secret, its nonces and its label; tests inject their own.
struct KeyEncryption {
    std::function<Result<InstallationSecret>()> secret;
    std::function<Status(std::span<unsigned char>)> random;  // fills the span
    std::string label;
};

// The credential-store secret (made on first use), the system's secure random source and
// the label setting API_KEY_HMAC_LABEL.
KeyEncryption installation_key_encryption();

// Where the installation secret is kept; tests put a slow or failing store in its place.
struct SecretEntry {
    std::function<Result<std::optional<std::string>>()> read;
    std::function<Status(std::string_view secret)> write;
};
// The user's credential store.
SecretEntry credential_secret_entry();

struct SecretCalls {
    SecretEntry entry = credential_secret_entry();
    std::chrono::milliseconds bound{0};  // 0: the setting CREDENTIAL_CALL_TIMEOUT_MS
};

// The installation secret from the credential store, made and stored when there is none.
// A stored value that is not 64 hexadecimal digits is an error and is left alone (the keys
// encrypted under it would be lost). The store is asked on the credential thread and
// waited for at most the bound (platform::call_credential_store): a keyring that does not
// answer is the error "the credential store did not answer within {} ms", not a command
// that never ends.
Result<InstallationSecret> installation_api_key_secret(const SecretCalls& calls = {});

ApiKeyAesKey derive_api_key_aes_key(const InstallationSecret& secret, std::string_view label,
                                    std::string_view wallet_address);

// Base64(nonce || ciphertext || tag). Error: "Failed to encrypt API key: {}".
Result<std::string> encrypt_api_key(std::string_view api_key, std::string_view wallet_address,
                                    const KeyEncryption& how);

// The reverse. Error: "Failed to decrypt API key: {}".
Result<std::string> decrypt_api_key(std::string_view encrypted, std::string_view wallet_address,
                                    const KeyEncryption& how);

}  // namespace kestrun::account
