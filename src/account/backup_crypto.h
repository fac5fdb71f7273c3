#pragma once
// The memory backup's cryptography: the backup key derived from the wallet key and the
// encrypted file layout (12-byte nonce, ciphertext, 16-byte tag). The content hash is
// platform/sha256.h.
#include <array>
#include <cstdint>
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

// AES-256-GCM with a fresh random nonce: nonce || ciphertext || tag.
Result<std::string> encrypt_backup(const BackupKey& key, std::string_view plaintext);

// The same layout under a nonce the caller drew (it must never repeat under one key).
Result<std::string> seal_with_nonce(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                    std::string_view plaintext);

// The reverse; every failure (short input, wrong key, changed byte) is one error.
Result<std::string> decrypt_backup(const BackupKey& key, std::string_view sealed);

}  // namespace kestrun::account
