/*
 * Encrypts and decrypts with AES-256-GCM and computes HMACs by calling OpenSSL. Whole messages and
 * streams share the same steps: start keys a context, run pushes bytes through it, and a final
 * step yields the tag or checks it. A stream keeps its context and a reusable output buffer in its
 * State between calls, so the order must be begin, any number of updates, then one finish.
 * Failures while sealing carry OpenSSL's text, while failures to open are reduced to a single
 * authentication error. OpenSSL's error queue belongs to the thread, so the error helpers empty
 * it.
 */
#include "platform/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>

// AES-256-GCM and HMAC-SHA-256 through OpenSSL's EVP interface.
namespace kestrun::platform {

namespace {

// EVP lengths are int: longer inputs go through in pieces.
constexpr size_t kEvpPiece = size_t{1} << 30;

// Takes the oldest queued error, which lies nearest the cause, then drops the rest so that a later
// failure on this thread does not report a stale one.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// Drops OpenSSL's own reason, so callers see one text whatever went wrong, and the queue is left
// empty for the next operation.
std::unexpected<std::string> authentication_failed() {
    ERR_clear_error();
    return fail(std::string(kGcmAuthenticationFailed));
}

// Lets unique_ptr free the context on each return path, including the early ones in start.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

enum class Direction { Encrypt, Decrypt };

// A context keyed for AES-256-GCM with a 12-byte nonce, or null (the OpenSSL error queued).
CipherCtx start(Direction direction, AesKeyBytes key, GcmNonceBytes nonce) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    const int encrypt = direction == Direction::Encrypt ? 1 : 0;
    // The order matters: the cipher is chosen first, then the nonce length is set on it, and only
    // then are key and nonce given. The null cipher in the last call keeps the one already chosen.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1) {
        return nullptr;
    }
    return ctx;
}

// Runs `size` bytes through the context into `out` (as many bytes: GCM is a stream mode).
bool run(EVP_CIPHER_CTX* ctx, const unsigned char* in, size_t size, unsigned char* out) {
    size_t done = 0;
    while (done < size) {
        // Keeps the cast to int below in range: 2.5 GiB goes through as pieces of 1, 1 and 0.5
        // GiB, and the context carries the GCM state from one piece to the next.
        const size_t piece = std::min(kEvpPiece, size - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(piece)) != 1) return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// The tag check of a decryption; GCM's final step writes no bytes.
bool accept_tag(EVP_CIPHER_CTX* ctx, GcmTagBytes tag) {
    // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so it gets a copy of the caller's tag. The
    // expected tag must be set before the final step, which does the comparison.
    GcmTag copy{};
    std::copy(tag.begin(), tag.end(), copy.begin());
    unsigned char none[16];
    int final_length = 0;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), copy.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, none, &final_length) == 1;
}

}  // namespace

Result<std::string> gcm_seal(AesKeyBytes key, GcmNonceBytes nonce, std::string_view plaintext) {
    auto ctx = start(Direction::Encrypt, key, nonce);
    if (!ctx) return fail(openssl_error());
    // Sized once for both parts: the ciphertext fills the front and the tag is written straight
    // behind it. A 5-byte message gives 21 bytes, with the tag at offset 5.
    std::string out(plaintext.size() + kGcmTagSize, '\0');
    if (!run(ctx.get(), bytes_of(plaintext), plaintext.size(), bytes_of(out))) return fail(openssl_error());
    unsigned char none[16];
    int final_length = 0;
    // The tag exists only after the final step, so the two calls cannot change places.
    if (EVP_EncryptFinal_ex(ctx.get(), none, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                            bytes_of(out) + plaintext.size()) != 1) {
        return fail(openssl_error());
    }
    return out;
}

Result<std::string> gcm_open(AesKeyBytes key, GcmNonceBytes nonce, std::string_view sealed) {
    // Without this check the subtraction below would wrap around. Exactly 16 bytes is valid input:
    // the tag of an empty message.
    if (sealed.size() < kGcmTagSize) return authentication_failed();
    const auto ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
    const GcmTagBytes tag(bytes_of(sealed) + ciphertext.size(), kGcmTagSize);
    auto ctx = start(Direction::Decrypt, key, nonce);
    if (!ctx) return authentication_failed();
    std::string plain(ciphertext.size(), '\0');
    // The plaintext is written before the tag is checked, so on failure it is wiped before the
    // string's memory is released.
    if (!run(ctx.get(), bytes_of(ciphertext), ciphertext.size(), bytes_of(plain)) || !accept_tag(ctx.get(), tag)) {
        wipe(plain);
        return authentication_failed();
    }
    return plain;
}

// ---- streams ----

struct GcmEncryptor::State {
    CipherCtx ctx;
    // Grows to the largest piece seen and is then reused. It holds ciphertext only, so it needs no
    // wiping.
    std::string out;
};

GcmEncryptor::GcmEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A move hands over the state and leaves the source with none; update and finish may then be
// called only on the new owner.
GcmEncryptor::GcmEncryptor(GcmEncryptor&&) noexcept = default;
GcmEncryptor& GcmEncryptor::operator=(GcmEncryptor&&) noexcept = default;
GcmEncryptor::~GcmEncryptor() = default;

Result<GcmEncryptor> GcmEncryptor::begin(AesKeyBytes key, GcmNonceBytes nonce) {
    auto state = std::make_unique<State>();
    state->ctx = start(Direction::Encrypt, key, nonce);
    if (!state->ctx) return fail(openssl_error());
    return GcmEncryptor(std::move(state));
}

Result<std::string_view> GcmEncryptor::update(std::string_view plaintext) {
    auto& s = *state_;
    if (s.out.size() < plaintext.size()) s.out.resize(plaintext.size());
    if (!run(s.ctx.get(), bytes_of(plaintext), plaintext.size(), bytes_of(s.out))) return fail(openssl_error());
    // The view covers this piece only, since the buffer may be longer from an earlier one. The
    // next update overwrites or reallocates it.
    return std::string_view(s.out.data(), plaintext.size());
}

Result<GcmTag> GcmEncryptor::finish() {
    auto& s = *state_;
    unsigned char none[16];
    int final_length = 0;
    GcmTag tag{};
    if (EVP_EncryptFinal_ex(s.ctx.get(), none, &final_length) != 1 ||
        EVP_CIPHER_CTX_ctrl(s.ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1) {
        return fail(openssl_error());
    }
    return tag;
}

struct GcmDecryptor::State {
    CipherCtx ctx;
    std::string out;
    // Runs before the members are destroyed, so the last plaintext is zeroed while the buffer
    // still exists.
    ~State() { wipe(out); }
};

GcmDecryptor::GcmDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmDecryptor::GcmDecryptor(GcmDecryptor&&) noexcept = default;
GcmDecryptor& GcmDecryptor::operator=(GcmDecryptor&&) noexcept = default;
GcmDecryptor::~GcmDecryptor() = default;

Result<GcmDecryptor> GcmDecryptor::begin(AesKeyBytes key, GcmNonceBytes nonce) {
    auto state = std::make_unique<State>();
    state->ctx = start(Direction::Decrypt, key, nonce);
    if (!state->ctx) return authentication_failed();
    return GcmDecryptor(std::move(state));
}

Result<std::string_view> GcmDecryptor::update(std::string_view ciphertext) {
    auto& s = *state_;
    // A plain resize could move to new memory and release the old block with plaintext in it, so
    // the old bytes are wiped first. They need no keeping, as each update writes from the start.
    if (s.out.size() < ciphertext.size()) {
        wipe(s.out);
        s.out.assign(ciphertext.size(), '\0');
    }
    if (!run(s.ctx.get(), bytes_of(ciphertext), ciphertext.size(), bytes_of(s.out))) return authentication_failed();
    return std::string_view(s.out.data(), ciphertext.size());
}

Status GcmDecryptor::finish(GcmTagBytes tag) {
    // Only this result vouches for the pieces that update already handed out.
    if (!accept_tag(state_->ctx.get(), tag)) return authentication_failed();
    return {};
}

// ---- keyed hashing and secrets ----

HmacSha256 hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
    HmacSha256 mac{};
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), mac.data(),
             &length) == nullptr) {
        // The exception carries no OpenSSL text, so the queue is emptied here to keep this error
        // out of a later report.
        ERR_clear_error();
        throw std::bad_alloc();
    }
    return mac;
}

bool equal_in_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    // The length test comes first because CRYPTO_memcmp takes a single length for both buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<unsigned char> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }
void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace kestrun::platform
