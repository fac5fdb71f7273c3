/*
 * Encrypts and decrypts with AES-256-GCM and computes HMACs on top of CNG. Whole messages go to
 * CNG's GCM mode in one call, whereas streams run through GcmCore, which makes key stream with AES
 * in ECB mode and keeps the GHASH state between pieces. Both routes must give the same bytes for
 * the same key, nonce and text, so data sealed by one can be opened by the other. A stream is
 * begun once, updated in order and finished once, because computing the tag changes its state.
 * Failures to open are all reduced to one authentication error, and plaintext buffers of
 * decryption are wiped.
 */
#include "platform/cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>

#include <fmt/format.h>

// AES-256-GCM and HMAC-SHA-256 through BCrypt (CNG).
//
// A whole message is one BCryptEncrypt/BCryptDecrypt in CNG's GCM mode. The streams do not
// use CNG's chained GCM calls (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG): Wine, the test bed of
// this build, ignores that flag and starts a new message at every call, so the chained
// code could never be run here. A stream is GCM as NIST SP 800-38D defines it instead,
// from CNG's AES block function (ECB over counter blocks) and GHASH computed below; its
// output is checked against CNG's own GCM and the published vectors (cipher_test.cpp).
namespace kestrun::platform {

namespace {

// SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
constexpr uint64_t kGcmMaxBytes = (uint64_t{1} << 36) - 32;
constexpr size_t kBlock = 16;
// Counter blocks turned into key stream per BCrypt call.
constexpr size_t kKeystreamBytes = 256 * kBlock;

// Names the call together with its status: BCrypt returns an NTSTATUS and does not set the last
// error, so the caller has to pass it in.
std::string bcrypt_error(const char* call, NTSTATUS status) {
    return fmt::format("{} failed (status 0x{:08x})", call, static_cast<uint32_t>(status));
}

std::unexpected<std::string> authentication_failed() { return fail(std::string(kGcmAuthenticationFailed)); }

// CNG takes non-const pointers for input it only reads.
PUCHAR input_of(const void* data) { return static_cast<PUCHAR>(const_cast<void*>(data)); }

// Owns a CNG provider handle; null means none, which the destructor skips.
struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    Algorithm() = default;
    Algorithm(Algorithm&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    // Swapping hands the old handle to the other object, whose destructor closes it, so nothing
    // leaks and assigning to itself does no harm.
    Algorithm& operator=(Algorithm&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~Algorithm() {
        if (handle != nullptr) ::BCryptCloseAlgorithmProvider(handle, 0);
    }
};

// Owns a CNG key handle by the same rules as Algorithm: a move empties the source, so a handle is
// destroyed once.
struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    Key() = default;
    Key(Key&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    Key& operator=(Key&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~Key() {
        if (handle != nullptr) ::BCryptDestroyKey(handle);
    }
};

// An AES-256 key in the given chaining mode (BCRYPT_CHAIN_MODE_GCM or _ECB). The
// provider stays open while the key lives, so both are kept.
struct AesKey {
    // Declared before the key on purpose: members are destroyed in reverse order, so the key goes
    // first and its provider closes after it.
    Algorithm algorithm;
    Key key;
};

// Each step writes its handle straight into the result, so an early return releases whatever was
// already opened.
Result<AesKey> aes_key(const wchar_t* mode, AesKeyBytes bytes) {
    AesKey out;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&out.algorithm.handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("BCryptOpenAlgorithmProvider", status));
    // The property's size is in bytes and counts the terminating null: "ChainingModeGCM" is 15
    // characters, so (15 + 1) * 2 = 32.
    const auto mode_size = static_cast<ULONG>((std::wstring_view(mode).size() + 1) * sizeof(wchar_t));
    // The mode is set on the provider before the key is generated, because the key takes it over
    // at that moment.
    status = ::BCryptSetProperty(out.algorithm.handle, BCRYPT_CHAINING_MODE, input_of(mode), mode_size, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("BCryptSetProperty", status));
    status = ::BCryptGenerateSymmetricKey(out.algorithm.handle, &out.key.handle, nullptr, 0, input_of(bytes.data()),
                                          static_cast<ULONG>(bytes.size()), 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("BCryptGenerateSymmetricKey", status));
    return out;
}

// The result holds pointers to the nonce and the tag, not copies, so both must outlive the BCrypt
// call. The tag is written when encrypting and read when decrypting. The associated data stays
// null, as the init macro leaves it.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(GcmNonceBytes nonce, unsigned char* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = input_of(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(kGcmTagSize);
    return info;
}

// ---- GCM from the block function ----

uint64_t load_be64(const unsigned char* p) {
    uint64_t v = 0;
    // The first byte ends up highest, whatever the machine's byte order: eight bytes ending in 01
    // 02 after zeros give 0x0102.
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void store_be64(uint64_t v, unsigned char* p) {
    // Works from the last byte back, taking the lowest eight bits each time; the exact reverse of
    // load_be64.
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// x = x · h in GF(2^128), GCM's bit order (SP 800-38D, algorithm 1). Every step does the
// same work whatever the bits are: no branch or table index depends on a secret.
void gf_multiply(uint64_t x[2], const uint64_t h[2]) {
    uint64_t z0 = 0, z1 = 0, v0 = h[0], v1 = h[1];
    for (int i = 0; i < 128; ++i) {
        // Walks x from its highest bit: i = 0 reads bit 63 of x[0], i = 64 reads bit 63 of x[1].
        // In GCM's order the top bit is the power 0, so an x of 0x8000000000000000, 0 stands for
        // one and yields h itself.
        const uint64_t bit = (i < 64 ? x[0] >> (63 - i) : x[1] >> (127 - i)) & 1;
        // Stretches the bit into a mask: 1 becomes all ones and 0 stays zero, so the XORs below
        // add v or nothing without a branch.
        const uint64_t take = 0 - bit;
        z0 ^= v0 & take;
        z1 ^= v1 & take;
        // Taken before the shift, which pushes this bit out; when it was set, the constant below
        // folds it back in as the field's reduction.
        const uint64_t carry = 0 - (v1 & 1);
        // v1 must be shifted first, since it takes the low bit of v0 that the next line discards.
        v1 = (v1 >> 1) | (v0 << 63);
        v0 = (v0 >> 1) ^ (0xe100000000000000ULL & carry);
    }
    // Stored only now, because the loop reads x to its last round.
    x[0] = z0;
    x[1] = z1;
}

// GCM's state under one key and nonce: the key stream (E(K, counter) for counter 2, 3, ...
// after the nonce), and GHASH over the ciphertext.
class GcmCore {
public:
    // Prepares all that depends on key and nonce alone, so that apply and tag only continue from
    // this state. A failure returns before the object reaches the caller.
    static Result<GcmCore> begin(AesKeyBytes key_bytes, GcmNonceBytes nonce) {
        GcmCore core;
        core.key_ = TRY(aes_key(BCRYPT_CHAIN_MODE_ECB, key_bytes));
        // H = E(K, 0^128); E(K, J0) with J0 = nonce || 1 masks the tag.
        unsigned char blocks[2 * kBlock] = {};
        std::copy(nonce.begin(), nonce.end(), blocks + kBlock);
        blocks[2 * kBlock - 1] = 1;
        unsigned char encrypted[2 * kBlock];
        // ECB encrypts blocks independently, so a single call yields both values: the first block
        // gives H, the second the tag mask.
        TRY(core.encrypt_blocks(blocks, encrypted, sizeof blocks));
        core.h_[0] = load_be64(encrypted);
        core.h_[1] = load_be64(encrypted + 8);
        std::copy(encrypted + kBlock, encrypted + 2 * kBlock, core.tag_mask_.begin());
        ::SecureZeroMemory(encrypted, sizeof encrypted);
        std::copy(nonce.begin(), nonce.end(), core.counter_.begin());
        // Counter 1 was spent on the tag mask above, so message data starts at 2; using 1 again
        // would expose the mask.
        core.counter_value_ = 2;
        return core;
    }

    // The arrays are copied by a move, so the source still holds secrets until its own destructor
    // wipes them; only the CNG handles really change owner.
    GcmCore(GcmCore&&) noexcept = default;
    GcmCore& operator=(GcmCore&&) noexcept = default;
    // H and the tag mask would let someone compute tags, and the key stream reveals plaintext, so
    // they are cleared here. The AES key itself is held by CNG and released by its handle's
    // destructor.
    ~GcmCore() {
        ::SecureZeroMemory(h_, sizeof h_);
        ::SecureZeroMemory(x_, sizeof x_);
        ::SecureZeroMemory(tag_mask_.data(), tag_mask_.size());
        ::SecureZeroMemory(keystream_.data(), keystream_.size());
        ::SecureZeroMemory(partial_, sizeof partial_);
    }

    // out[i] = in[i] ^ key stream, for `size` bytes; GHASH takes the ciphertext side.
    Status apply(const unsigned char* in, unsigned char* out, size_t size, bool in_is_ciphertext) {
        // length_ never exceeds the limit, so this subtraction cannot wrap, whereas adding size to
        // length_ could. The test precedes all work, so a refused piece leaves the state
        // unchanged.
        if (size > kGcmMaxBytes - length_) return fail("message too long for one GCM nonce");
        while (size > 0) {
            if (keystream_used_ == keystream_.size()) TRY(refill());
            // Takes what is left of the current key stream at most. With 100 of 4096 bytes used, a
            // piece of 5000 goes as 3996 and then, after a refill, 1004.
            const size_t n = std::min(size, keystream_.size() - keystream_used_);
            // When decrypting, the input is hashed before the XOR; when encrypting, the ciphertext
            // exists only after it, hence the second call below.
            if (in_is_ciphertext) absorb(in, n);
            for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ keystream_[keystream_used_ + i];
            if (!in_is_ciphertext) absorb(out, n);
            keystream_used_ += n;
            length_ += n;
            in += n;
            out += n;
            size -= n;
        }
        return {};
    }

    // Closes the message: it flushes the partial block and folds in the length, so a second call
    // would give a different tag and no more data may follow.
    GcmTag tag() {
        if (partial_used_ > 0) {
            // A last block shorter than 16 bytes is filled with zeros. The length block keeps
            // messages that differ only in such zeros apart.
            std::fill(partial_ + partial_used_, partial_ + kBlock, 0);
            multiply_in(partial_);
            partial_used_ = 0;
        }
        unsigned char lengths[kBlock] = {};  // no associated data; then the ciphertext's bits
        // In bits: a message of 20 bytes stores 160 in the second half. The limit in apply keeps
        // the product within 64 bits.
        store_be64(length_ * 8, lengths + 8);
        multiply_in(lengths);
        GcmTag tag{};
        store_be64(x_[0], tag.data());
        store_be64(x_[1], tag.data() + 8);
        // Masks the GHASH result with the encrypted counter block 1, which finishes the tag.
        for (size_t i = 0; i < kGcmTagSize; ++i) tag[i] ^= tag_mask_[i];
        return tag;
    }

private:
    GcmCore() = default;

    // No padding is requested, so size must be a multiple of 16; the callers pass 32 and 4096. ECB
    // takes no IV, hence the null.
    Status encrypt_blocks(const unsigned char* in, unsigned char* out, size_t size) {
        ULONG written = 0;
        const NTSTATUS status = ::BCryptEncrypt(key_.key.handle, input_of(in), static_cast<ULONG>(size), nullptr, nullptr,
                                                0, out, static_cast<ULONG>(size), &written, 0);
        if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("BCryptEncrypt", status));
        if (written != size) return fail("BCryptEncrypt gave a short key stream");
        return {};
    }

    Status refill() {
        std::array<unsigned char, kKeystreamBytes> counters{};
        // Lays out 256 counter blocks for a single BCrypt call: the first refill covers counters 2
        // to 257, the next starts at 258.
        for (size_t at = 0; at < counters.size(); at += kBlock) {
            std::copy(counter_.begin(), counter_.begin() + kGcmNonceSize, counters.begin() + at);
            // Writes the counter big-endian into bytes 12 to 15 of the block, lowest byte last:
            // 258 is stored as 00 00 01 02.
            for (int i = 0; i < 4; ++i) counters[at + 15 - i] = static_cast<unsigned char>(counter_value_ >> (8 * i));
            ++counter_value_;  // wraps modulo 2^32 as inc32 does; the length limit keeps it from repeating
        }
        TRY(encrypt_blocks(counters.data(), keystream_.data(), counters.size()));
        // Reset only after the encryption succeeded; on failure the buffer still counts as used
        // up, so old key stream is not applied again.
        keystream_used_ = 0;
        return {};
    }

    // One GHASH step: XOR the block into x_, then multiply by H. The order of blocks matters, so
    // callers feed them as they stand in the message.
    void multiply_in(const unsigned char* block) {
        x_[0] ^= load_be64(block);
        x_[1] ^= load_be64(block + 8);
        gf_multiply(x_, h_);
    }

    // Gathers bytes into 16-byte blocks across calls, which makes the tag independent of how the
    // message was cut. Pieces of 10 and 10 bytes leave 10 waiting, then complete a block with 6
    // and leave 4. Between calls partial_used_ stays below 16.
    void absorb(const unsigned char* ciphertext, size_t size) {
        while (size > 0) {
            const size_t n = std::min(size, kBlock - partial_used_);
            std::copy(ciphertext, ciphertext + n, partial_ + partial_used_);
            partial_used_ += n;
            ciphertext += n;
            size -= n;
            if (partial_used_ == kBlock) {
                multiply_in(partial_);
                partial_used_ = 0;
            }
        }
    }

    AesKey key_;
    uint64_t h_[2] = {};
    uint64_t x_[2] = {};
    GcmTag tag_mask_{};
    // The nonce alone; the 32-bit counter that follows it in a block is counter_value_.
    std::array<unsigned char, kGcmNonceSize> counter_{};
    uint32_t counter_value_ = 0;
    std::array<unsigned char, kKeystreamBytes> keystream_{};
    // Starts as fully used, so the first byte of a message triggers a refill.
    size_t keystream_used_ = kKeystreamBytes;
    unsigned char partial_[kBlock] = {};
    size_t partial_used_ = 0;
    // Message bytes so far, over all pieces; it feeds both the limit in apply and the length block
    // of the tag.
    uint64_t length_ = 0;
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

}  // namespace

// ---- whole messages: CNG's GCM ----

Result<std::string> gcm_seal(AesKeyBytes key_bytes, GcmNonceBytes nonce, std::string_view plaintext) {
    // CNG's sizes are ULONG, which is 32 bits, so the casts below would cut a longer message
    // short.
    if (plaintext.size() > ULONG_MAX - kGcmTagSize) return fail("message too long for one call");
    auto key = TRY(aes_key(BCRYPT_CHAIN_MODE_GCM, key_bytes));
    std::string out(plaintext.size() + kGcmTagSize, '\0');
    // The tag pointer aims at the end of the output, so CNG writes the tag directly behind the
    // ciphertext.
    auto info = gcm_info(nonce, bytes_of(out) + plaintext.size());
    unsigned char none = 0;  // CNG wants a buffer even for an empty message
    ULONG written = 0;
    const NTSTATUS status = ::BCryptEncrypt(
        key.key.handle, plaintext.empty() ? &none : input_of(plaintext.data()), static_cast<ULONG>(plaintext.size()),
        &info, nullptr, 0, plaintext.empty() ? &none : bytes_of(out), static_cast<ULONG>(plaintext.size()), &written, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("BCryptEncrypt", status));
    return out;
}

Result<std::string> gcm_open(AesKeyBytes key_bytes, GcmNonceBytes nonce, std::string_view sealed) {
    if (sealed.size() < kGcmTagSize || sealed.size() > ULONG_MAX) return authentication_failed();
    const size_t size = sealed.size() - kGcmTagSize;
    // Checked by hand instead of with TRY, which would pass on CNG's text in place of the one
    // authentication error.
    auto key = aes_key(BCRYPT_CHAIN_MODE_GCM, key_bytes);
    if (!key) return authentication_failed();
    GcmTag tag{};
    // Copied because the info structure takes a non-const tag pointer, while sealed is read-only.
    std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
    auto info = gcm_info(nonce, tag.data());
    std::string plain(size, '\0');
    unsigned char none = 0;
    ULONG written = 0;
    const NTSTATUS status =
        ::BCryptDecrypt(key->key.handle, size == 0 ? &none : input_of(sealed.data()), static_cast<ULONG>(size), &info,
                        nullptr, 0, size == 0 ? &none : bytes_of(plain), static_cast<ULONG>(size), &written, 0);
    if (!BCRYPT_SUCCESS(status) || written != size) {  // a wrong tag is STATUS_AUTH_TAG_MISMATCH
        wipe(plain);
        return authentication_failed();
    }
    return plain;
}

// ---- streams ----

struct GcmEncryptor::State {
    GcmCore core;
    std::string out;
};

GcmEncryptor::GcmEncryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmEncryptor::GcmEncryptor(GcmEncryptor&&) noexcept = default;
GcmEncryptor& GcmEncryptor::operator=(GcmEncryptor&&) noexcept = default;
GcmEncryptor::~GcmEncryptor() = default;

Result<GcmEncryptor> GcmEncryptor::begin(AesKeyBytes key, GcmNonceBytes nonce) {
    return GcmEncryptor(std::make_unique<State>(TRY(GcmCore::begin(key, nonce))));
}

Result<std::string_view> GcmEncryptor::update(std::string_view plaintext) {
    auto& s = *state_;
    if (s.out.size() < plaintext.size()) s.out.resize(plaintext.size());
    // Fails when the whole stream would pass the limit for one nonce, or when CNG cannot make more
    // key stream.
    TRY(s.core.apply(bytes_of(plaintext), bytes_of(s.out), plaintext.size(), false));
    return std::string_view(s.out.data(), plaintext.size());
}

Result<GcmTag> GcmEncryptor::finish() { return state_->core.tag(); }

struct GcmDecryptor::State {
    GcmCore core;
    std::string out;
    ~State() { wipe(out); }
};

GcmDecryptor::GcmDecryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
GcmDecryptor::GcmDecryptor(GcmDecryptor&&) noexcept = default;
GcmDecryptor& GcmDecryptor::operator=(GcmDecryptor&&) noexcept = default;
GcmDecryptor::~GcmDecryptor() = default;

Result<GcmDecryptor> GcmDecryptor::begin(AesKeyBytes key, GcmNonceBytes nonce) {
    auto core = GcmCore::begin(key, nonce);
    if (!core) return authentication_failed();
    return GcmDecryptor(std::make_unique<State>(std::move(*core)));
}

Result<std::string_view> GcmDecryptor::update(std::string_view ciphertext) {
    auto& s = *state_;
    if (s.out.size() < ciphertext.size()) {
        // Growing may release the old block, so its plaintext is zeroed before that happens.
        wipe(s.out);
        s.out.assign(ciphertext.size(), '\0');
    }
    if (!s.core.apply(bytes_of(ciphertext), bytes_of(s.out), ciphertext.size(), true)) return authentication_failed();
    return std::string_view(s.out.data(), ciphertext.size());
}

Status GcmDecryptor::finish(GcmTagBytes tag) {
    const GcmTag computed = state_->core.tag();
    // The stream computes its own tag, so the comparison is made here, without stopping at the
    // first differing byte.
    if (!equal_in_constant_time(computed, tag)) return authentication_failed();
    return {};
}

// ---- keyed hashing and secrets ----

HmacSha256 hmac_sha256(std::span<const unsigned char> key, std::string_view message) {
    // Declared first so that its provider closes last, after the hash object has been destroyed
    // below.
    Algorithm algorithm;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char none = 0;
    HmacSha256 mac{};
    bool done = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                             BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
                BCRYPT_SUCCESS(::BCryptCreateHash(algorithm.handle, &hash, nullptr, 0,
                                                  key.empty() ? &none : input_of(key.data()),
                                                  static_cast<ULONG>(key.size()), 0));
    while (done && !message.empty()) {
        // Pieces of at most 1 GiB fit a ULONG; the hash object carries the state, so the cuts do
        // not affect the result.
        const auto piece = static_cast<ULONG>(std::min<size_t>(message.size(), size_t{1} << 30));
        done = BCRYPT_SUCCESS(::BCryptHashData(hash, input_of(message.data()), piece, 0));
        message.remove_prefix(piece);
    }
    done = done && BCRYPT_SUCCESS(::BCryptFinishHash(hash, mac.data(), static_cast<ULONG>(mac.size()), 0));
    // Reached on success and failure alike, before the throw, so the hash object is released
    // either way.
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (!done) throw std::bad_alloc();
    return mac;
}

bool equal_in_constant_time(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    if (a.size() != b.size()) return false;
    // Volatile keeps the compiler from ending the loop early once a difference is known.
    volatile unsigned char difference = 0;
    // Collects differing bits and never clears them: 0x41 against 0x43 leaves 0x02, and later
    // equal bytes keep it.
    for (size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
    return difference == 0;
}

void wipe(std::span<unsigned char> secret) { ::SecureZeroMemory(secret.data(), secret.size()); }
// The string keeps its length and is left full of zero bytes.
void wipe(std::string& secret) { ::SecureZeroMemory(secret.data(), secret.size()); }

}  // namespace kestrun::platform
