#include "account/backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

namespace kestrun::account {

namespace {

// Fixed for every installation so that a backup made on one machine restores on another.
constexpr std::string_view kBackupKeyPrefix = "kestrun-memory-backup-v1:";
static_assert(kBackupKeyPrefix.size() == 25);

std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "unknown OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

BackupKey derive_backup_key(std::string_view wallet_key) {
    std::string_view hex = wallet_key;
    if (hex.starts_with("0x")) hex.remove_prefix(2);  // "0X" stays and makes the text raw
    auto material = decode_hex(hex);
    std::string bytes = material ? std::move(*material) : std::string(wallet_key);

    BackupKey key{};
    unsigned int length = 0;
    auto* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, kBackupKeyPrefix.data(), kBackupKeyPrefix.size());
    EVP_DigestUpdate(md, bytes.data(), bytes.size());
    EVP_DigestFinal_ex(md, key.data(), &length);
    EVP_MD_CTX_free(md);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

Result<std::string> encrypt_backup(const BackupKey& key, std::string_view plaintext) {
    std::array<unsigned char, kBackupNonceSize> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(kBackupNonceSize)) != 1) return fail(openssl_error());
    return seal_with_nonce(key, fresh, plaintext);
}

Result<std::string> seal_with_nonce(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> drawn,
                                    std::string_view plaintext) {
    std::string out(kBackupNonceSize + plaintext.size() + kBackupTagSize, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    std::copy(drawn.begin(), drawn.end(), nonce);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return fail(openssl_error());
    }
    auto* cipher = nonce + kBackupNonceSize;
    size_t done = 0;
    // EVP lengths are int: feed large archives in pieces.
    constexpr size_t kChunk = 1 << 30;
    while (done < plaintext.size()) {
        const size_t piece = std::min(kChunk, plaintext.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), cipher + done, &written,
                              reinterpret_cast<const unsigned char*>(plaintext.data()) + done,
                              static_cast<int>(piece)) != 1) {
            return fail(openssl_error());
        }
        done += static_cast<size_t>(written);
    }
    int final_length = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + done, &final_length) != 1) return fail(openssl_error());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize),
                            cipher + plaintext.size()) != 1) {
        return fail(openssl_error());
    }
    return out;
}

Result<std::string> decrypt_backup(const BackupKey& key, std::string_view sealed) {
    const std::string failure(kDecryptionFailed);
    if (sealed.size() < kBackupNonceSize + kBackupTagSize) return fail(failure);
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    const size_t cipher_size = sealed.size() - kBackupNonceSize - kBackupTagSize;
    const auto* cipher = bytes + kBackupNonceSize;
    unsigned char tag[kBackupTagSize];
    std::copy(cipher + cipher_size, cipher + cipher_size + kBackupTagSize, tag);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(failure);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1) {
        ERR_clear_error();
        return fail(failure);
    }
    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    size_t done = 0;
    constexpr size_t kChunk = 1 << 30;
    while (done < cipher_size) {
        const size_t piece = std::min(kChunk, cipher_size - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), out + done, &written, cipher + done, static_cast<int>(piece)) != 1) {
            ERR_clear_error();
            return fail(failure);
        }
        done += static_cast<size_t>(written);
    }
    int final_length = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + done, &final_length) != 1) {
        ERR_clear_error();
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(failure);
    }
    return plain;
}

// ---- streams ----

namespace {

// Pieces go through the cipher at most this large, so its output buffer stays this size.
constexpr size_t kCipherPiece = 64 * 1024;

}  // namespace

struct BackupSealer::State {
    CipherCtx ctx;
    Sink sink;
    StreamWatch* watch = nullptr;
    std::string out = std::string(kCipherPiece, '\0');
};

BackupSealer::BackupSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupSealer::BackupSealer(BackupSealer&&) noexcept = default;
BackupSealer& BackupSealer::operator=(BackupSealer&&) noexcept = default;
BackupSealer::~BackupSealer() = default;

Result<BackupSealer> BackupSealer::begin(const BackupKey& key, Sink sink, StreamWatch* watch) {
    std::array<unsigned char, kBackupNonceSize> fresh{};
    if (RAND_bytes(fresh.data(), static_cast<int>(kBackupNonceSize)) != 1) return fail(openssl_error());
    return begin(key, fresh, std::move(sink), watch);
}

Result<BackupSealer> BackupSealer::begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce,
                                         Sink sink, StreamWatch* watch) {
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_CIPHER_CTX_new());
    if (!state->ctx) return fail(openssl_error());
    if (EVP_EncryptInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(state->ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return fail(openssl_error());
    }
    state->sink = std::move(sink);
    state->watch = watch;
    if (watch != nullptr) watch->held(state->out.size());
    TRY(state->sink(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())));
    return BackupSealer(std::move(state));
}

Status BackupSealer::update(std::string_view plaintext) {
    auto& s = *state_;
    while (!plaintext.empty()) {
        const auto piece = plaintext.substr(0, kCipherPiece);
        plaintext.remove_prefix(piece.size());
        int written = 0;
        if (EVP_EncryptUpdate(s.ctx.get(), reinterpret_cast<unsigned char*>(s.out.data()), &written,
                              reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size())) != 1) {
            return fail(openssl_error());
        }
        TRY(s.sink(std::string_view(s.out.data(), static_cast<size_t>(written))));
    }
    return {};
}

Status BackupSealer::finish() {
    auto& s = *state_;
    int final_length = 0;
    if (EVP_EncryptFinal_ex(s.ctx.get(), reinterpret_cast<unsigned char*>(s.out.data()), &final_length) != 1)
        return fail(openssl_error());
    if (final_length > 0) TRY(s.sink(std::string_view(s.out.data(), static_cast<size_t>(final_length))));
    unsigned char tag[kBackupTagSize];
    if (EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize), tag) != 1)
        return fail(openssl_error());
    return s.sink(std::string_view(reinterpret_cast<const char*>(tag), sizeof tag));
}

struct BackupOpener::State {
    CipherCtx ctx;
    std::string out = std::string(kCipherPiece, '\0');
};

BackupOpener::BackupOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupOpener::BackupOpener(BackupOpener&&) noexcept = default;
BackupOpener& BackupOpener::operator=(BackupOpener&&) noexcept = default;
BackupOpener::~BackupOpener() {
    if (state_) OPENSSL_cleanse(state_->out.data(), state_->out.size());
}

Result<BackupOpener> BackupOpener::begin(const BackupKey& key, std::span<const unsigned char, kBackupNonceSize> nonce) {
    auto state = std::make_unique<State>();
    state->ctx.reset(EVP_CIPHER_CTX_new());
    if (!state->ctx ||
        EVP_DecryptInit_ex(state->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(state->ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kBackupNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(state->ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        ERR_clear_error();
        return fail(std::string(kDecryptionFailed));
    }
    return BackupOpener(std::move(state));
}

Result<std::string_view> BackupOpener::update(std::string_view ciphertext) {
    auto& s = *state_;
    if (ciphertext.size() > s.out.size()) s.out.resize(ciphertext.size());
    int written = 0;
    if (EVP_DecryptUpdate(s.ctx.get(), reinterpret_cast<unsigned char*>(s.out.data()), &written,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()), static_cast<int>(ciphertext.size())) != 1) {
        ERR_clear_error();
        return fail(std::string(kDecryptionFailed));
    }
    return std::string_view(s.out.data(), static_cast<size_t>(written));
}

Status BackupOpener::finish(std::span<const unsigned char, kBackupTagSize> tag) {
    auto& s = *state_;
    std::array<unsigned char, kBackupTagSize> copy{};
    std::copy(tag.begin(), tag.end(), copy.begin());
    int final_length = 0;
    if (EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), copy.data()) != 1 ||
        EVP_DecryptFinal_ex(s.ctx.get(), reinterpret_cast<unsigned char*>(s.out.data()), &final_length) != 1) {
        ERR_clear_error();
        return fail(std::string(kDecryptionFailed));
    }
    return {};
}

}  // namespace kestrun::account
