/*
 * Checks AES-256-GCM sealing, HMAC-SHA-256, byte comparison and wiping, against known answers and
 * by round trips. Hex helpers turn the vectors into bytes and results back into readable text,
 * while Key and Nonce hold arrays of the fixed sizes the cipher takes. Sealed data is the
 * ciphertext followed by the tag. The two helpers that work in pieces drive the streaming classes
 * in the order begin, update per piece, finish, so their output can be compared directly with that
 * of gcm_seal and gcm_open. When opening, the plaintext from update counts only once finish has
 * accepted the tag.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/cipher.h"

namespace kestrun::platform {
namespace {

// Reads two digits at a time, so "0b1f" gives the bytes 0x0b and 0x1f. Empty input gives an empty
// string, an odd last digit is dropped, and std::stoi throws on a pair that does not start like a
// number.
std::string from_hex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex_of(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // The high half comes first: 0x5a appends '5' and then 'a'.
    for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}
std::string hex_of(std::string_view bytes) {
    return hex_of(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The span only borrows the text, so the string behind it must outlive its use.
std::span<const unsigned char> bytes_of(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

struct Key {
    std::array<unsigned char, kAesKeySize> bytes{};
    // The hex must decode to at most kAesKeySize bytes; fewer would leave the rest of the key
    // zero.
    explicit Key(std::string_view hex) { std::ranges::copy(from_hex(hex), bytes.begin()); }
    // Makes a repeatable key whose bytes step by 7 and wrap at 256: seed 0x5a (90) gives 90, 97,
    // 104 and so on, and byte 24 is 258 - 256 = 2. Seeds 0x11 and 0x12 give keys that differ in
    // every byte.
    explicit Key(unsigned char seed) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed + 7 * i);
    }
};
struct Nonce {
    std::array<unsigned char, kGcmNonceSize> bytes{};
    explicit Nonce(std::string_view hex) { std::ranges::copy(from_hex(hex), bytes.begin()); }
};

// Encrypts `plain` through a stream cut into pieces of the given sizes, in turn, repeated.
std::string seal_in_pieces(const Key& key, const Nonce& nonce, std::string_view plain, const std::vector<size_t>& cuts) {
    // EXPECT is used here because gtest's ASSERT macros return without a value and so do not
    // compile in a function that returns one.
    auto encryptor = GcmEncryptor::begin(key.bytes, nonce.bytes);
    EXPECT_TRUE(encryptor) << encryptor.error();
    std::string out;
    // The cuts must be non-empty and must not all be zero, or the loop could not advance. With
    // cuts {7, 1, 16, 3}, 17 bytes go in as 7, 1 and 9, since substr shortens the last piece.
    // Empty plaintext skips update altogether, and finish still yields a tag.
    for (size_t i = 0; !plain.empty(); ++i) {
        const auto piece = plain.substr(0, cuts[i % cuts.size()]);
        plain.remove_prefix(piece.size());
        auto sealed = encryptor->update(piece);
        EXPECT_TRUE(sealed) << sealed.error();
        // Each update must return as many bytes as it was given, so nothing may be held back until
        // a block is full.
        EXPECT_EQ(sealed->size(), piece.size());
        out += *sealed;
    }
    auto tag = encryptor->finish();
    EXPECT_TRUE(tag) << tag.error();
    return out + std::string(tag->begin(), tag->end());
}

// The reverse: the plaintext and whether the tag was accepted.
std::pair<std::string, Status> open_in_pieces(const Key& key, const Nonce& nonce, std::string_view sealed,
                                              const std::vector<size_t>& cuts) {
    auto decryptor = GcmDecryptor::begin(key.bytes, nonce.bytes);
    EXPECT_TRUE(decryptor) << decryptor.error();
    // The tag sits at the end but is needed last, so it is split off before streaming. The input
    // must hold at least kGcmTagSize bytes, otherwise the unsigned subtraction wraps and substr
    // throws.
    std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
    auto ciphertext = sealed.substr(0, sealed.size() - kGcmTagSize);
    std::string plain;
    for (size_t i = 0; !ciphertext.empty(); ++i) {
        const auto piece = ciphertext.substr(0, cuts[i % cuts.size()]);
        ciphertext.remove_prefix(piece.size());
        auto opened = decryptor->update(piece);
        // A failing update ends the stream early; the caller gets the plaintext so far together
        // with the error.
        if (!opened) return {plain, fail(opened.error())};
        plain += *opened;
    }
    return {plain, decryptor->finish(GcmTagBytes(bytes_of(tag).first<kGcmTagSize>()))};
}

// The published AES-256-GCM test vectors (cases 13 to 15 of the original GCM paper:
// 96-bit nonce, no additional data), whole and streamed a byte at a time.
TEST(Cipher, AesGcmMatchesThePublishedVectors) {
    struct Case {
        std::string_view key, nonce, plain, cipher, tag;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        const Key key(c.key);
        const Nonce nonce(c.nonce);
        const std::string plain = from_hex(c.plain);
        // Joined as hex, this is the layout gcm_seal returns. With empty plaintext the cipher part
        // is empty and the expected output is the tag alone.
        const std::string expected = std::string(c.cipher) + std::string(c.tag);
        auto sealed = gcm_seal(key.bytes, nonce.bytes, plain);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(hex_of(*sealed), expected) << c.tag;
        EXPECT_EQ(hex_of(seal_in_pieces(key, nonce, plain, {1})), expected) << c.tag;
        auto opened = gcm_open(key.bytes, nonce.bytes, from_hex(expected));
        ASSERT_TRUE(opened) << c.tag << ": " << opened.error();
        EXPECT_EQ(*opened, plain);
        auto [streamed, accepted] = open_in_pieces(key, nonce, from_hex(expected), {1});
        EXPECT_TRUE(accepted) << c.tag;
        EXPECT_EQ(streamed, plain);
    }
}

// Pieces of any size, across block and buffer borders, give the bytes of one call, and
// open back both ways.
TEST(Cipher, AesGcmStreamsInUnevenPiecesEqualOneCall) {
    const Key key(0x5a);
    const Nonce nonce("0102030405060708090a0b0c");
    // Cuts around 16 straddle the AES block size. With {4095, 2}, 4113 bytes go in as 4095, 2 and
    // 16, so the second piece crosses offset 4096. The cut of 100000 exceeds every size and passes
    // all the data in a single update.
    const std::vector<std::vector<size_t>> cuttings = {{1}, {7, 1, 16, 3}, {15, 17}, {4095, 2}, {100000}};
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4113}, size_t{70001}}) {
        std::string plain(size, '\0');
        // i * 31 alone would repeat every 256 bytes. Adding i >> 8 shifts each 256-byte run by one
        // from the run before (byte 0 is 0, byte 256 is 1), so swapped or repeated neighbouring
        // chunks show up.
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + (i >> 8));
        auto whole = gcm_seal(key.bytes, nonce.bytes, plain);
        ASSERT_TRUE(whole) << whole.error();
        ASSERT_EQ(whole->size(), size + kGcmTagSize);
        for (const auto& cuts : cuttings) {
            EXPECT_EQ(seal_in_pieces(key, nonce, plain, cuts), *whole) << size << " cut " << cuts[0];
            auto [opened, accepted] = open_in_pieces(key, nonce, *whole, cuts);
            EXPECT_TRUE(accepted) << size << " cut " << cuts[0];
            EXPECT_EQ(opened, plain) << size << " cut " << cuts[0];
        }
        EXPECT_EQ(gcm_open(key.bytes, nonce.bytes, *whole).value_or("<refused>"), plain) << size;
    }
}

// Any change to the sealed bytes, or another key or nonce, is refused with the one error,
// whole or streamed; whatever the stream handed out before its end is never accepted.
TEST(Cipher, AesGcmRefusesChangedBytesAndOtherKeysOrNonces) {
    const Key key(0x11);
    const Nonce nonce("cafebabefacedbaddecaf888");
    const std::string plain = "the memory of the workspace, sealed";
    const std::string sealed = *gcm_seal(key.bytes, nonce.bytes, plain);
    // Flips the lowest bit of one byte and keeps the length. The plaintext has 35 bytes, so
    // offsets 0 to 34 are ciphertext and 35 to 50 are the tag.
    auto flipped = [&](size_t at) {
        std::string changed = sealed;
        changed[at] = static_cast<char>(changed[at] ^ 0x01);
        return changed;
    };
    struct Case {
        std::string name;
        Key key;
        Nonce nonce;
        std::string sealed;
    } cases[] = {
        {"first ciphertext byte", key, nonce, flipped(0)},
        {"last ciphertext byte", key, nonce, flipped(plain.size() - 1)},
        {"first tag byte", key, nonce, flipped(plain.size())},
        {"last tag byte", key, nonce, flipped(sealed.size() - 1)},
        {"one byte cut", key, nonce, sealed.substr(0, sealed.size() - 1)},
        {"byte added", key, nonce, sealed + "x"},
        {"another key", Key(0x12), nonce, sealed},
        {"another nonce", key, Nonce("cafebabefacedbaddecaf889"), sealed},
    };
    for (const auto& c : cases) {
        auto opened = gcm_open(c.key.bytes, c.nonce.bytes, c.sealed);
        ASSERT_FALSE(opened) << c.name;
        EXPECT_EQ(opened.error(), kGcmAuthenticationFailed) << c.name;
        // A changed length also moves the split: with one byte cut, the last 16 bytes are the
        // final ciphertext byte and the first 15 of the tag. The error must still be the same one.
        auto [streamed, accepted] = open_in_pieces(c.key, c.nonce, c.sealed, {5, 16});
        ASSERT_FALSE(accepted) << c.name;
        EXPECT_EQ(accepted.error(), kGcmAuthenticationFailed) << c.name;
    }
    // Input too short to hold a tag gets the same error. Only gcm_open is tried, because
    // open_in_pieces needs a whole tag to split off.
    EXPECT_EQ(gcm_open(key.bytes, nonce.bytes, sealed.substr(0, kGcmTagSize - 1)).error(), kGcmAuthenticationFailed);
}

// RFC 4231, test cases 1 to 7 (case 5 compares the first 128 bits, as the RFC does).
TEST(Cipher, HmacSha256MatchesRfc4231) {
    struct Case {
        std::string key, data;
        std::string_view mac;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const auto mac = hmac_sha256(bytes_of(c.key), c.data);
        // The expected text sets how much is compared: 32 hex digits check the first 128 bits, 64
        // digits the whole MAC.
        EXPECT_EQ(hex_of(mac).substr(0, c.mac.size()), c.mac) << c.data;
    }
}

// The stored API-key format made from the seam alone: key = HMAC-SHA-256(installation
// secret, label || wallet address), then Base64(nonce || ciphertext || tag). Secret 00..1f,
// nonce 100..111; the bytes were computed apart from this code (Python's hmac and
// cryptography's AESGCM), and equal what tests/account pins for encrypt_api_key.
TEST(Cipher, SealsAnApiKeyInTheStoredFormat) {
    std::array<unsigned char, 32> secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i);
    const auto key = hmac_sha256(secret, "kestrun-panel-apikey-enc-v001:0xAbC123");
    EXPECT_EQ(hex_of(key), "b148c8e9613786c959740331333fcd97f58449e8f88c7b25a1945907a9ddb128");
    std::array<unsigned char, kGcmNonceSize> nonce{};
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<unsigned char>(100 + i);
    // The Cyrillic letters put bytes above 0x7f into the plaintext. In UTF-8 it is 8 + 4 * 2 = 16
    // bytes, so nonce, ciphertext and tag come to 12 + 16 + 16 = 44 bytes, or 60 Base64
    // characters.
    auto sealed = gcm_seal(key, nonce, "sk-test-ключ");
    ASSERT_TRUE(sealed) << sealed.error();
    const std::string stored = "ZGVmZ2hpamtsbW5vL+16jf5zGHiDoadDlecNf5W2EOad3R6gDxusDNX3iVI=";
    EXPECT_EQ(encode_base64(std::string(nonce.begin(), nonce.end()) + *sealed), stored);
    const auto decoded = decode_base64(stored).value_or("");
    // Failed decoding becomes an empty string and stops here, before substr could throw for a
    // start beyond the end.
    ASSERT_GT(decoded.size(), kGcmNonceSize);
    EXPECT_EQ(gcm_open(key, nonce, std::string_view(decoded).substr(kGcmNonceSize)).value_or("<refused>"), "sk-test-ключ");
}

TEST(Cipher, ComparesInConstantTimeAndWipes) {
    // The unequal pairs differ in the last byte, in the first byte, and in length only: "tag" is a
    // prefix of "tag-bytes" and must still not match.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true}, {"tag-bytes", "tag-bytes", true}, {"tag-bytes", "tag-bytez", false},
        {"Tag-bytes", "tag-bytes", false}, {"tag", "tag-bytes", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equal_in_constant_time(bytes_of(c.a), bytes_of(c.b)), c.equal) << c.a << "|" << c.b;

    std::string secret = "0123456789abcdef";
    wipe(secret);
    // Wiping zeroes the contents but keeps the length: 16 zero bytes, not an empty string.
    EXPECT_EQ(secret, std::string(16, '\0'));
    std::array<unsigned char, 4> key{1, 2, 3, 4};
    wipe(key);
    // The extra parentheses keep the macro from splitting its argument at the comma in the
    // template arguments.
    EXPECT_EQ(key, (std::array<unsigned char, 4>{}));
}

}  // namespace
}  // namespace kestrun::platform
