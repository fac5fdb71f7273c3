/*
 * Checks how a wallet key becomes a backup key, and how a text sealed under that key is opened
 * again. The sealed form in these tests is a 12-byte nonce, a ciphertext as long as the plaintext,
 * then a 16-byte tag. The whole-buffer calls are the yardstick: given the same key and nonce, the
 * streaming sealer must write the same bytes. Streaming runs begin, update for each piece in
 * order, then finish, which takes the tag when opening.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "account/backup_crypto.h"
#include "archive_helpers.h"
#include "base/hex.h"
#include "platform/sha256.h"

namespace kestrun::account {
namespace {

// Works the key out apart from derive_backup_key: SHA-256 over a fixed prefix and then the
// material, which is what remains once the hex rule has been applied. A change to the prefix or to
// that rule shows up as a mismatch.
BackupKey expected_key(const std::string& material) {
    const std::string input = std::string("kestrun-memory-backup-v1:") + material;
    platform::Sha256 digest;
    digest.update(input);
    return digest.digest();
}

// In the bare "0x" case, dropping the prefix leaves no digits, so the key is the hash of the fixed
// prefix alone, not of the text "0x".
TEST(BackupKey, HexKeysAreReadAsBytesAndOtherTextsAsRawText) {
    const std::string digits = "00ff10Ab";
    // The length is given because the first byte is zero: built from the literal alone, the string
    // would end there and be empty.
    const std::string bytes("\x00\xff\x10\xab", 4);
    struct Case {
        std::string wallet_key;
        std::string material;
    } cases[] = {
        {"0x00FF10AB", bytes},
        {"00ff10ab", bytes},
        {"0x" + digits, bytes},
        {"0X00FF10AB", "0X00FF10AB"},  // only a lower-case "0x" is dropped
        {"0x00ff10a", "0x00ff10a"},    // odd length
        {"zz00", "zz00"},              // not hexadecimal
        {"correct horse", "correct horse"},
        {"0x", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_backup_key(c.wallet_key), expected_key(c.material)) << c.wallet_key;
    }
    EXPECT_EQ(derive_backup_key("0xABCDEF"), derive_backup_key("abcdef"));
    EXPECT_NE(derive_backup_key("0XABCDEF"), derive_backup_key("abcdef"));
}

TEST(BackupSealing, RoundTripsAndAddsNonceAndTag) {
    const auto key = derive_backup_key("0x" + std::string(64, '7'));
    const std::string archive = "archive bytes \x01\x02";
    auto sealed = testing::sealed_backup(key, archive);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), archive.size() + 28);
    auto again = testing::sealed_backup(key, archive);
    ASSERT_TRUE(again);
    EXPECT_NE(sealed->substr(0, 12), again->substr(0, 12)) << "every file gets a fresh nonce";
    auto opened = decrypt_backup(key, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, archive);
    auto empty = testing::sealed_backup(key, "");
    ASSERT_TRUE(empty);
    // The fallback "x" keeps a failed opening from passing for the empty text.
    EXPECT_EQ(decrypt_backup(key, *empty).value_or("x"), "");
}

TEST(BackupSealing, WrongKeyChangedByteOrShortInputFail) {
    const auto key = derive_backup_key("one");
    auto sealed = testing::sealed_backup(key, "memory");
    ASSERT_TRUE(sealed);
    std::string changed = *sealed;
    // Byte 14 is the third byte of the ciphertext: the nonce takes 0 to 11 and "memory" fills 12
    // to 17.
    changed[14] ^= 1;
    // 27 bytes is one short of nonce plus tag, so it cannot hold even an empty text. All four
    // cases must give the same message, which does not tell a wrong key from damaged data.
    for (const auto& [k, bytes] : {std::pair{derive_backup_key("two"), *sealed}, std::pair{key, changed},
                                   std::pair{key, sealed->substr(0, 27)}, std::pair{key, sealed->substr(0, 12)}}) {
        auto opened = decrypt_backup(k, bytes);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), "Decryption failed (wrong key or corrupted data)");
    }
}

// The streamed form writes the very bytes the whole-buffer form writes, however the
// plaintext is cut, and reads them back piece by piece; a changed tag or byte fails.
TEST(BackupSealing, StreamedSealingWritesTheWholeBufferBytes) {
    const auto key = derive_backup_key("0x" + std::string(64, '5'));
    const std::array<unsigned char, kBackupNonceSize> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::string plain;
    // The low byte of i * 131 alone repeats every 256 steps; mixing in i >> 7 varies it, so a
    // repeated or misplaced block is likelier to show.
    for (int i = 0; plain.size() < 200000; ++i) plain += static_cast<char>((i * 131) ^ (i >> 7));
    const auto whole = seal_with_nonce(key, nonce, plain);
    ASSERT_TRUE(whole);
    for (size_t cut : {size_t{1}, size_t{7}, size_t{65536 + 3}, plain.size()}) {
        std::string streamed;
        StreamWatch watch;
        auto sealer = BackupSealer::begin(
            key, nonce, [&](std::string_view bytes) -> Status { streamed.append(bytes); return {}; }, &watch);
        ASSERT_TRUE(sealer) << sealer.error();
        for (size_t at = 0; at < plain.size(); at += cut) ASSERT_TRUE(sealer->update(std::string_view(plain).substr(at, cut)));
        ASSERT_TRUE(sealer->finish());
        EXPECT_EQ(streamed, *whole) << "cut " << cut;
        // The last cut passes all 200000 bytes in one update, so the sealer has to split large
        // input itself to stay within this bound.
        EXPECT_LE(watch.largest, 64u * 1024) << "cut " << cut;

        // Read back in pieces of the same size.
        auto opener = BackupOpener::begin(key, nonce);
        ASSERT_TRUE(opener);
        std::string opened;
        const std::string_view cipher = std::string_view(streamed).substr(kBackupNonceSize, plain.size());
        for (size_t at = 0; at < cipher.size(); at += cut) {
            auto piece = opener->update(cipher.substr(at, cut));
            ASSERT_TRUE(piece);
            opened.append(*piece);
        }
        std::array<unsigned char, kBackupTagSize> tag{};
        std::copy_n(streamed.end() - kBackupTagSize, kBackupTagSize, tag.begin());
        // update has already handed out text before the tag was seen; it takes a successful finish
        // to show that those pieces are genuine.
        EXPECT_TRUE(opener->finish(tag)) << "cut " << cut;
        EXPECT_EQ(opened, plain);
    }
    std::array<unsigned char, kBackupTagSize> wrong{};
    auto opener = BackupOpener::begin(key, nonce);
    ASSERT_TRUE(opener);
    ASSERT_TRUE(opener->update(std::string_view(*whole).substr(kBackupNonceSize, plain.size())));
    auto refused = opener->finish(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Decryption failed (wrong key or corrupted data)");
}

// A sealed file's bytes are the same on every system the panel runs on, so a backup made
// on one restores on the other: a key, nonce and text sealed into bytes worked out apart
// from the panel (Python's cryptography), whole and streamed, and opened back.
TEST(BackupSealing, TheStoredBytesAreTheSameOnEverySystem) {
    const auto key = derive_backup_key("0x" + std::string(64, '7'));
    const std::array<unsigned char, kBackupNonceSize> nonce{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    std::string plain;
    for (int i = 0; i < 2; ++i) plain += "a memory backup sealed on one system opens on the other\n";
    // The first 24 digits are the nonce, 00 to 0b. The text is 112 bytes, so the sealed form is
    // 140 bytes, or 280 digits.
    const std::string expected =
        "000102030405060708090a0bf231a0510c071abf88db3b6a1c8637e336801dc2b729490788e13cad6d1535d73f952618e8fd6a"
        "cb32087a4adb29ce42cc7e7847c9abf6a02c6dbdffc3e77e9caafaaa3f18e0b3619fea35e874ca3516c2cac15f09d2db2a599b"
        "e9b2053785f725d7f406ce1697ad67602dd5a74db087bfa3d28ff96790c245511b5981e1dfae";
    const auto hex = [](std::string_view bytes) {
        return to_hex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    };
    const auto whole = seal_with_nonce(key, nonce, plain);
    ASSERT_TRUE(whole);
    EXPECT_EQ(hex(*whole), expected);
    std::string streamed;
    auto sealer = BackupSealer::begin(key, nonce, [&](std::string_view bytes) -> Status {
        streamed.append(bytes);
        return {};
    });
    ASSERT_TRUE(sealer);
    for (size_t at = 0; at < plain.size(); at += 5) ASSERT_TRUE(sealer->update(std::string_view(plain).substr(at, 5)));
    ASSERT_TRUE(sealer->finish());
    EXPECT_EQ(hex(streamed), expected);
    EXPECT_EQ(decrypt_backup(key, *whole).value_or(""), plain);
}

// The well-known digest of "abc", fed in two pieces so that the state must carry over from one
// update to the next.
TEST(ContentSha256, IsLowerCaseHex) {
    platform::Sha256 sha;
    sha.update("ab");
    sha.update("c");
    EXPECT_EQ(sha.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrun::account
