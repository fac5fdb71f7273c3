/*
 * Derives the backup key from the wallet key and encrypts data with AES-GCM, as one string or as a
 * stream. Both forms share one layout: nonce, ciphertext, tag. BackupSealer sends the nonce to the
 * sink in begin, ciphertext in each update and the tag in finish; BackupOpener is given the nonce
 * first and the tag last by its caller. A stream is complete only after finish: without it the
 * sealed output has no tag, and opened text is not yet authenticated. Failures while opening all
 * carry the same message.
 */
#include "account/backup_crypto.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/hex.h"
#include "platform/cipher.h"
#include "platform/secure_random.h"
#include "platform/sha256.h"

namespace kestrun::account {

// The code below cuts and joins by the backup sizes while the cipher works with its own; if they
// differed, the nonce and tag would be taken from the wrong places.
static_assert(kBackupNonceSize == platform::kGcmNonceSize && kBackupTagSize == platform::kGcmTagSize);

namespace {

// Fixed for every installation so that a backup made on one machine restores on another.
constexpr std::string_view kBackupKeyPrefix = "kestrun-memory-backup-v1:";
// Only the length is pinned. An edit of the same length still compiles, but it changes every
// derived key, and existing backups would no longer open.
static_assert(kBackupKeyPrefix.size() == 25);

Result<std::array<unsigned char, kBackupNonceSize>> fresh_nonce() {
    std::array<unsigned char, kBackupNonceSize> nonce{};
    if (!platform::fill_secure_random(nonce)) return fail("no secure random bytes");
    return nonce;
}

// Borrows the bytes without copying them, so the view must not outlive the array behind it.
std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// "0x0aff" is hashed as the two bytes 0a ff. "0xzz" is not hexadecimal, so its four characters are
// hashed as they stand, prefix included.
BackupKey derive_backup_key(std::string_view wallet_key) {
    std::string_view hex = wallet_key;
    if (hex.starts_with("0x")) hex.remove_prefix(2);  // "0X" stays and makes the text raw
    auto material = from_hex(hex);
    std::string bytes = material ? std::move(*material) : std::string(wallet_key);

    platform::Sha256 sha;
    sha.update(kBackupKeyPrefix);
    sha.update(bytes);
    platform::wipe(bytes);
    return sha.digest();
}

// The caller answers for the nonce, which must not repeat under the same key. The sealed part
// already ends in the tag: 10 bytes of plaintext give 12 + 10 + 16 = 38.
Result<std::string> seal_with_nonce(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                    std::string_view plaintext) {
    auto sealed = TRY(platform::gcm_seal(key, nonce, plaintext));
    std::string out;
    out.reserve(kBackupNonceSize + sealed.size());
    out.append(as_text(nonce)).append(sealed);
    return out;
}

Result<std::string> decrypt_backup(const BackupKey& key, std::string_view sealed) {
    // The minimum is 28 bytes, the size of a sealed empty text. Without this check the nonce span
    // could reach past the end of the input.
    if (sealed.size() < kBackupNonceSize + kBackupTagSize) return fail(std::string(kDecryptionFailed));
    const std::span<const unsigned char, kBackupNonceSize> nonce(reinterpret_cast<const unsigned char*>(sealed.data()),
                                                                  kBackupNonceSize);
    auto plain = platform::gcm_open(key, nonce, sealed.substr(kBackupNonceSize));
    if (!plain) return fail(std::string(kDecryptionFailed));
    return std::move(*plain);
}

// ---- streams ----

namespace {

// Pieces go through the cipher at most this large, so its output buffer stays this size.
constexpr size_t kCipherPiece = 64 * 1024;

}  // namespace

struct BackupSealer::State {
    platform::GcmEncryptor encryptor;
    Sink sink;
};

// The constructor, moves and destructor stand after State because unique_ptr needs the complete
// type to delete it. A moved-from sealer has no state and must not be used again.
BackupSealer::BackupSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupSealer::BackupSealer(BackupSealer&&) noexcept = default;
BackupSealer& BackupSealer::operator=(BackupSealer&&) noexcept = default;
BackupSealer::~BackupSealer() = default;

Result<BackupSealer> BackupSealer::begin(const BackupKey& key, Sink sink, StreamWatch* watch) {
    return begin(key, TRY(fresh_nonce()), std::move(sink), watch);
}

Result<BackupSealer> BackupSealer::begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                         Sink sink, StreamWatch* watch) {
    auto encryptor = TRY(platform::GcmEncryptor::begin(key, nonce));
    auto state = std::make_unique<State>(State{std::move(encryptor), std::move(sink)});
    if (watch != nullptr) watch->held(kCipherPiece);
    // The nonce leaves before any ciphertext, even if update is never called. If the sink fails
    // here, no sealer is returned.
    TRY(state->sink(as_text(nonce)));
    return BackupSealer(std::move(state));
}

Status BackupSealer::update(std::string_view plaintext) {
    auto& s = *state_;
    // 150,000 bytes go through as 65,536, 65,536 and 18,928. When a later piece fails, the earlier
    // ones have already reached the sink, so the partial output has to be discarded by the caller.
    while (!plaintext.empty()) {
        const auto piece = plaintext.substr(0, kCipherPiece);
        plaintext.remove_prefix(piece.size());
        const auto sealed = TRY(s.encryptor.update(piece));
        TRY(s.sink(sealed));
    }
    return {};
}

// Call it once, after the last update. With no update at all the stream is just the nonce and the
// tag, 28 bytes.
Status BackupSealer::finish() {
    const auto tag = TRY(state_->encryptor.finish());
    return state_->sink(as_text(tag));
}

struct BackupOpener::State {
    platform::GcmDecryptor decryptor;  // wipes the plaintext it held when it ends
};

BackupOpener::BackupOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupOpener::BackupOpener(BackupOpener&&) noexcept = default;
BackupOpener& BackupOpener::operator=(BackupOpener&&) noexcept = default;
BackupOpener::~BackupOpener() = default;

Result<BackupOpener> BackupOpener::begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce) {
    auto decryptor = platform::GcmDecryptor::begin(key, nonce);
    if (!decryptor) return fail(std::string(kDecryptionFailed));
    return BackupOpener(std::make_unique<State>(State{std::move(*decryptor)}));
}

// The text is returned before the tag has been checked, so the caller must treat it as provisional
// until finish succeeds.
Result<std::string_view> BackupOpener::update(std::string_view ciphertext) {
    auto plain = state_->decryptor.update(ciphertext);
    if (!plain) return fail(std::string(kDecryptionFailed));
    return *plain;
}

Status BackupOpener::finish(std::span<const unsigned char, kBackupTagSize> tag) {
    // The tag covers the whole stream: a single changed byte fails here, and everything update
    // returned before must then be thrown away.
    if (!state_->decryptor.finish(tag)) return fail(std::string(kDecryptionFailed));
    return {};
}

}  // namespace kestrun::account
