#pragma once
// Authenticated encryption and keyed hashing for stored secrets and backups: AES-256-GCM
// (whole messages and streams), HMAC-SHA-256, and the care secrets need (wiping, comparing
// without a timing leak). The system's own implementation: OpenSSL on Linux, CNG (BCrypt)
// on Windows. Random bytes are secure_random.h, plain SHA-256 is sha256.h.
//
// GCM here is the 96-bit nonce, the 128-bit tag and no associated data. A nonce must never
// repeat under one key. Every failure to open (wrong key, nonce or tag, a changed byte) is
// the one error kGcmAuthenticationFailed, and no plaintext is returned with it.
#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::platform {

inline constexpr size_t kAesKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

using AesKeyBytes = std::span<const unsigned char, kAesKeySize>;
using GcmNonceBytes = std::span<const unsigned char, kGcmNonceSize>;
using GcmTagBytes = std::span<const unsigned char, kGcmTagSize>;
using GcmTag = std::array<unsigned char, kGcmTagSize>;
using HmacSha256 = std::array<unsigned char, 32>;

inline constexpr std::string_view kGcmAuthenticationFailed = "authentication failed";

// ciphertext || tag (the ciphertext as long as the plaintext).
Result<std::string> gcm_seal(AesKeyBytes key, GcmNonceBytes nonce, std::string_view plaintext);

// The plaintext of ciphertext || tag, or kGcmAuthenticationFailed.
Result<std::string> gcm_open(AesKeyBytes key, GcmNonceBytes nonce, std::string_view sealed);

// Encryption as the plaintext comes: each `update` gives the ciphertext of exactly the
// bytes it was given (a view valid until the next call), `finish` the tag. The pieces
// joined equal `gcm_seal` of the whole plaintext, however it was cut.
class GcmEncryptor {
public:
    static Result<GcmEncryptor> begin(AesKeyBytes key, GcmNonceBytes nonce);
    GcmEncryptor(GcmEncryptor&&) noexcept;
    GcmEncryptor& operator=(GcmEncryptor&&) noexcept;
    ~GcmEncryptor();

    Result<std::string_view> update(std::string_view plaintext);
    Result<GcmTag> finish();

private:
    struct State;
    explicit GcmEncryptor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Decryption as the ciphertext comes. What `update` gives is not yet known to be
// authentic: a caller acts on it only once `finish` accepted the tag (a wrong tag is
// kGcmAuthenticationFailed). The plaintext buffer is wiped when the decryptor ends.
class GcmDecryptor {
public:
    static Result<GcmDecryptor> begin(AesKeyBytes key, GcmNonceBytes nonce);
    GcmDecryptor(GcmDecryptor&&) noexcept;
    GcmDecryptor& operator=(GcmDecryptor&&) noexcept;
    ~GcmDecryptor();

    Result<std::string_view> update(std::string_view ciphertext);
    Status finish(GcmTagBytes tag);

private:
    struct State;
    explicit GcmDecryptor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// HMAC-SHA-256 of `message` under `key` (any length). It fails only where memory runs
// out, and then as an allocation does (std::bad_alloc), so key derivations built on it
// stay plain values.
HmacSha256 hmac_sha256(std::span<const unsigned char> key, std::string_view message);

// True when both hold the same bytes; the time taken depends on the lengths only.
bool equal_in_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b);

// Overwrites a secret with zeros in a way the compiler keeps.
void wipe(std::span<unsigned char> secret);
void wipe(std::string& secret);

}  // namespace kestrun::platform
