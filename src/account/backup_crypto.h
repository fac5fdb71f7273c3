#pragma once
// The memory backup's cryptography: the backup key derived from the wallet key and the
// encrypted file layout (12-byte nonce, ciphertext, 16-byte tag). The cipher is
// platform/cipher.h's AES-256-GCM; the content hash is platform/sha256.h.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::account {

using BackupKey = std::array<unsigned char, 32>;

inline constexpr size_t kBackupNonceSize = 12;
inline constexpr size_t kBackupTagSize = 16;

// SHA-256 of the fixed derivation prefix followed by the key material: the bytes of the
// hexadecimal wallet key (a leading "0x" removed), or the text itself when it is not
// hexadecimal. Never fails.
BackupKey derive_backup_key(std::string_view wallet_key);

// AES-256-GCM under a nonce the caller drew (it must never repeat under one key):
// nonce || ciphertext || tag.
Result<std::string> seal_with_nonce(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                    std::string_view plaintext);

// The reverse; every failure (short input, wrong key, changed byte) is one error.
Result<std::string> decrypt_backup(const BackupKey& key, std::string_view sealed);

// The largest piece of a backup or a restore that one of its stages held at once (a piece
// of a member file, of the archive, of the sealed bytes), so that a caller can see no stage
// ever holds a whole file or the whole archive.
struct StreamWatch {
    size_t largest = 0;
    void held(size_t bytes) {
        if (bytes > largest) largest = bytes;
    }
};

// The layout above written as the plaintext comes: the nonce first, each piece's
// ciphertext as it is sealed, the tag at the end. The bytes equal `seal_with_nonce` of the
// whole plaintext. Each piece goes to `sink` as soon as it is sealed; a sink that fails
// ends the stream with its error.
class BackupSealer {
public:
    using Sink = std::function<Status(std::string_view bytes)>;
    static Result<BackupSealer> begin(const BackupKey& key, Sink sink, StreamWatch* watch = nullptr);
    static Result<BackupSealer> begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                      Sink sink, StreamWatch* watch = nullptr);
    BackupSealer(BackupSealer&&) noexcept;
    BackupSealer& operator=(BackupSealer&&) noexcept;
    ~BackupSealer();

    Status update(std::string_view plaintext);
    Status finish();  // writes the tag

private:
    struct State;
    explicit BackupSealer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The reverse, piece by piece, for a caller that has the nonce and the tag apart from the
// ciphertext (the first 12 and the last 16 bytes of a sealed file). The plaintext handed
// out before `finish` is not yet known to be authentic: a caller acts on it only after
// `finish` succeeded. Every failure is "Decryption failed (wrong key or corrupted data)".
class BackupOpener {
public:
    static Result<BackupOpener> begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce);
    BackupOpener(BackupOpener&&) noexcept;
    BackupOpener& operator=(BackupOpener&&) noexcept;
    ~BackupOpener();

    // The plaintext of `ciphertext` (valid until the next call).
    Result<std::string_view> update(std::string_view ciphertext);
    Status finish(std::span<const unsigned char, kBackupTagSize> tag);

private:
    struct State;
    explicit BackupOpener(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

inline constexpr std::string_view kDecryptionFailed = "Decryption failed (wrong key or corrupted data)";

}  // namespace kestrun::account
