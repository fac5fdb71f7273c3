/*
 * Encrypts API keys into storable text and decrypts them again, with an AES key derived anew in
 * each call. Both directions take the secret and the label from a KeyEncryption; the
 * installation's own one asks the credential store, which creates the secret on first use.
 * Decryption works only with the same secret, label and wallet address text as encryption. The
 * sealing itself is shared with the backup code, and the secret is wiped once the AES key is
 * derived.
 */
#include "account/api_key_crypto.h"

#include <optional>

#include <fmt/format.h>

#include "account/backup_crypto.h"
#include "base/base64.h"
#include "base/hex.h"
#include "platform/cipher.h"
#include "platform/credential_store.h"
#include "platform/secure_random.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

// Together these two names locate the secret. Under another name the old secret would not be
// found, a new one would be made, and the keys already stored could no longer be decrypted.
constexpr std::string_view kSecretService = "kestrun-panel";
constexpr std::string_view kSecretUser = "api-key-secret";

// Decoded straight into the array, so the secret's bytes are copied nowhere else.
std::optional<InstallationSecret> secret_from_hex(std::string_view text) {
    InstallationSecret secret{};
    // Exactly 64 digits for 32 bytes; checking this first keeps both index expressions in the loop
    // within the text.
    if (text.size() != secret.size() * 2) return std::nullopt;
    for (size_t i = 0; i < secret.size(); ++i) {
        const int hi = hex_digit_value(text[2 * i]);
        const int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
        secret[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return secret;
}

// A stored key is padded Base64; every other text is refused.
std::optional<std::string> from_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto bytes = decode_base64(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// Reads the secret, or makes and stores it when there is none. Runs on the credential
// thread, whose calls run one at a time: two first saves cannot store two secrets.
Result<InstallationSecret> read_or_make_secret(const SecretEntry& entry) {
    // A read error returns here and is not taken for an absent secret; otherwise a passing failure
    // of the store could replace the secret that existing keys depend on.
    auto stored = TRY(entry.read());
    if (stored) {
        auto secret = secret_from_hex(*stored);
        platform::wipe(*stored);
        if (!secret) return fail("the stored API-key secret is malformed");
        return *secret;
    }
    InstallationSecret secret{};
    if (!platform::fill_secure_random(secret)) return fail("no secure random bytes");
    std::string hex = to_hex(secret);
    auto written = entry.write(hex);
    platform::wipe(hex);
    // A secret that could not be stored is not handed out, because a key encrypted under it could
    // not be decrypted later. The check waits until the hex text is wiped.
    if (!written) return fail(written.error());
    return secret;
}

}  // namespace

SecretEntry credential_secret_entry() {
    // The entry is opened again for each read or write, so opening happens on the thread that
    // makes the call and not when the SecretEntry is built.
    auto open = [] { return platform::CredentialEntry::open(std::string(kSecretService), std::string(kSecretUser)); };
    return SecretEntry{
        .read = [open]() -> Result<std::optional<std::string>> { return TRY(open()).read(); },
        .write = [open](std::string_view secret) -> Status { return TRY(open()).write(secret); },
    };
}

Result<InstallationSecret> installation_api_key_secret(const SecretCalls& calls) {
    // Zero and negative bounds both fall back to the setting.
    const auto bound = calls.bound.count() > 0
                           ? calls.bound
                           : settings::milliseconds("CREDENTIAL_CALL_TIMEOUT_MS", settings::IfZero::UseDefault);
    // The closure owns a copy of the entry and so does not depend on `calls`, which may be gone if
    // the wait ends before the work does.
    return platform::call_credential_store<InstallationSecret>(
        [entry = calls.entry] { return read_or_make_secret(entry); }, bound);
}

KeyEncryption installation_key_encryption() {
    // The label is read once, when this object is made; the secret is asked for at each use.
    return KeyEncryption{
        .secret = [] { return installation_api_key_secret(); },
        .random = [](std::span<unsigned char> out) -> Status {
            if (!platform::fill_secure_random(out)) return fail("no secure random bytes");
            return {};
        },
        .label = settings::get("API_KEY_HMAC_LABEL"),
    };
}

// The address goes in byte for byte, without case folding: "0xAB" and "0xab" give different keys.
ApiKeyAesKey derive_api_key_aes_key(const InstallationSecret& secret, std::string_view label,
                                    std::string_view wallet_address) {
    std::string message;
    message.reserve(label.size() + wallet_address.size());
    message.append(label).append(wallet_address);
    return platform::hmac_sha256(secret, message);
}

Result<std::string> encrypt_api_key(std::string_view api_key, std::string_view wallet_address,
                                    const KeyEncryption& how) {
    auto failed = [](std::string_view cause) { return fail(fmt::format("Failed to encrypt API key: {}", cause)); };
    auto secret = how.secret();
    if (!secret) return failed(secret.error());
    ApiKeyAesKey key = derive_api_key_aes_key(*secret, how.label, wallet_address);
    platform::wipe(*secret);
    // The same secret, label and address give the same AES key every time, and GCM must not see a
    // nonce twice under one key, so each encryption draws a new one.
    std::array<unsigned char, kBackupNonceSize> nonce{};
    if (auto drawn = how.random(nonce); !drawn) return failed(drawn.error());
    auto sealed = seal_with_nonce(key, nonce, api_key);
    platform::wipe(key);
    if (!sealed) return failed(sealed.error());
    // A 40-byte key becomes 12 + 40 + 16 = 68 bytes, which is 92 characters of Base64.
    return encode_base64(*sealed);
}

Result<std::string> decrypt_api_key(std::string_view encrypted, std::string_view wallet_address,
                                    const KeyEncryption& how) {
    auto failed = [](std::string_view cause) { return fail(fmt::format("Failed to decrypt API key: {}", cause)); };
    // Decoded before the secret is asked for, so malformed text fails without a call to the
    // credential store.
    auto sealed = from_base64(encrypted);
    if (!sealed) return failed("not Base64");
    auto secret = how.secret();
    if (!secret) return failed(secret.error());
    ApiKeyAesKey key = derive_api_key_aes_key(*secret, how.label, wallet_address);
    platform::wipe(*secret);
    auto plain = decrypt_backup(key, *sealed);
    platform::wipe(key);
    if (!plain) return failed("wrong key or corrupted data");
    return std::move(*plain);
}

}  // namespace kestrun::account
