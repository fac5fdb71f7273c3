/*
 * Hashes through a CNG provider and a hash object opened in the constructor. A null hash records
 * that either step failed: update() then ignores its input, hex_digest() returns a word that is no
 * digest, and digest() throws.
 */
#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "base/hex.h"

// SHA-256 through BCrypt (CNG).
namespace kestrun::platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        // The hash object was created from the provider, so it is destroyed first.
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // An NTSTATUS of zero or more means success.
    if (::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0)
        ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (state_->hash != nullptr && !bytes.empty()) {
        // BCryptHashData takes a ULONG length, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const auto chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
        bytes.remove_prefix(chunk);
    }
}

std::string Sha256::hex_digest() {
    unsigned char digest[32] = {};
    // Without a hash object (the provider could not be opened) no digest can match.
    if (state_->hash == nullptr || ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0) < 0) return "unavailable";
    return to_hex(digest);
}

std::array<unsigned char, 32> Sha256::digest() {
    std::array<unsigned char, 32> digest{};
    if (state_->hash == nullptr || ::BCryptFinishHash(state_->hash, digest.data(), digest.size(), 0) < 0)
        throw std::bad_alloc();
    return digest;
}

}  // namespace kestrun::platform
