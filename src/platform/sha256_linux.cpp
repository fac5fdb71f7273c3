/*
 * Hashes through an OpenSSL EVP context that the constructor starts, update() feeds and either
 * digest call finalises. A finalised context takes no more input, so one object yields one digest,
 * as hex or as bytes.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "base/hex.h"

namespace kestrun::platform {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), digest, &length);
    // The buffer has room for the largest EVP digest; only the 32 bytes counted in length become
    // digits.
    return to_hex(std::span<const unsigned char>(digest, length));
}

std::array<unsigned char, 32> Sha256::digest() {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (!state_->ctx || EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::bad_alloc();
    return digest;
}

}  // namespace kestrun::platform
