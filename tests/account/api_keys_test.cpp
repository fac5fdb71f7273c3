// Keys, previews, times and their encryption with an injected secret, on every system; the
// credential store's secret: api_key_store_test.cpp.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>

#include "account/api_keys.h"
#include "account/panel_config.h"
#include "api_keys_fixture.h"
#include "base/base64.h"
#include "base/json_text.h"

namespace kestrun::account {
namespace {

std::string unbase64(const std::string& text) {
    auto out = decode_base64(text);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
}

TEST(KeyPreview, ShowsAQuarterOfTheKeyAtMostThreePlusFourBytes) {
    struct Case {
        std::string key;
        std::string preview;
    } cases[] = {
        {"", "****"},
        {"abcdefgh", "****"},  // 8 bytes: nothing shown
        {"abcdefghi", "ab...****hi"},
        {"abcdefghijk", "ab...****jk"},
        {"abcdefghijkl", "abc...****jkl"},
        {"abcdefghijklmno", "abc...****mno"},
        {"abcdefghijklmnop", "abc...****mnop"},
        {"sk-proj-0123456789abcdefXYZ9", "sk-...****XYZ9"},
        {" padded key ", " pa...****ey "},  // taken as received, blanks included
        // Multi-byte text: a cut never splits a character.
        {"ääää", "****"},                 // 8 bytes
        {"äääää", "ä...****ä"},           // 10 bytes: 2 + 2
        {"ääääää", "ä...****ä"},          // 12 bytes: head 3 -> 2, tail 3 -> 2
        {"€€€€", "€...****€"},            // 12 bytes: 3 + 3
        {"a€€€€b", "a...****b"},          // 14 bytes: head 3 -> 1, tail 3 -> 1
        {"😀😀😀", "...****"},           // 12 bytes: both cuts inside a character
        {"😀😀😀😀", "...****😀"},      // 16 bytes: head 3 -> 0, tail 4
    };
    for (const auto& c : cases) EXPECT_EQ(make_key_preview(c.key), c.preview) << c.key;

    // Any mix of character widths gives valid UTF-8.
    const std::string pieces[] = {"a", "é", "€", "😀"};
    for (unsigned seed = 0; seed < 400; ++seed) {
        std::string key;
        for (unsigned i = 0, s = seed; i < 3 + seed % 17u; ++i, s = s * 7 + 3) key += pieces[s % 4];
        EXPECT_TRUE(is_valid_utf8(make_key_preview(key))) << key;
    }
}

TEST(KeyPreview, Rfc3339TimesWriteOnlyTheFractionNeeded) {
    struct Case {
        long long nanos;
        std::string text;
    } cases[] = {
        {0, "2026-12-13T19:30:05+00:00"},
        {123'000'000, "2026-12-13T19:30:05.123+00:00"},
        {100'000'000, "2026-12-13T19:30:05.100+00:00"},
        {123'456'000, "2026-12-13T19:30:05.123456+00:00"},
        {123'456'700, "2026-12-13T19:30:05.123456700+00:00"},
        {1, "2026-12-13T19:30:05.000000001+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(created_at_text(at(c.nanos)), c.text) << c.nanos;
}

TEST(ApiKeyCrypto, KnownAnswerAndRoundTripWithInjectedSecretAndNonce) {
    // Computed independently (Python hmac + cryptography's AESGCM) for secret 00..1f,
    // nonce 100..111, the default label and the address "0xAbC123".
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(derive_api_key_aes_key(test_secret(), "kestrun-panel-apikey-enc-v001:",
                                                                     "0xAbC123"),
                                              "")),
              "b148c8e9613786c959740331333fcd97f58449e8f88c7b25a1945907a9ddb128");
    const auto how = test_encryption();
    auto sealed = encrypt_api_key("sk-test-ключ", "0xAbC123", how);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, "ZGVmZ2hpamtsbW5vL+16jf5zGHiDoadDlecNf5W2EOad3R6gDxusDNX3iVI=");
    EXPECT_EQ(unbase64(*sealed).size(), 28 + std::string("sk-test-ключ").size());

    auto plain = decrypt_api_key(*sealed, "0xAbC123", how);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, "sk-test-ключ");

    // The next encryption draws a fresh nonce; the address (case included) is part of the key.
    auto again = encrypt_api_key("sk-test-ключ", "0xAbC123", how);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
    EXPECT_EQ(decrypt_api_key(*again, "0xAbC123", how).value_or(""), "sk-test-ключ");
    EXPECT_EQ(decrypt_api_key(*sealed, "0xabc123", how).error(),
              "Failed to decrypt API key: wrong key or corrupted data");

    // Without the installation secret the address alone opens nothing.
    auto other = test_encryption();
    other.secret = [] {
        auto s = test_secret();
        s[0] ^= 1;
        return Result<InstallationSecret>(s);
    };
    EXPECT_FALSE(decrypt_api_key(*sealed, "0xAbC123", other));

    // A failing secret source or generator fails the encryption with its cause.
    auto no_store = test_encryption();
    no_store.secret = [] { return Result<InstallationSecret>(fail("store is locked")); };
    EXPECT_EQ(encrypt_api_key("k", "0x1", no_store).error(), "Failed to encrypt API key: store is locked");
    auto no_random = test_encryption();
    no_random.random = [](std::span<unsigned char>) -> Status { return fail("no entropy"); };
    EXPECT_EQ(encrypt_api_key("k", "0x1", no_random).error(), "Failed to encrypt API key: no entropy");
}

class SaveApiKeyTest : public PanelConfigTest {
protected:
    KeyEncryption how = test_encryption();
    Result<PanelConfig> config() const { return parse_panel_config(file_text()); }
};

TEST_F(SaveApiKeyTest, SavesIdsTimesAndReplacesOnlyTheSameProvider) {
    ASSERT_TRUE(save_user_api_key("openai", "sk-first-key-0001", "0xWallet", how, at(0)));
    ASSERT_TRUE(save_user_api_key("anthropic", "sk-ant-key", "0xWallet", how, at(123'456'000, 1)));
    ASSERT_TRUE(save_user_api_key("OpenAI", "sk-upper", "0xWallet", how, at(0, 2)));
    ASSERT_TRUE(save_user_api_key("openai", "sk-second-key-0002", "0xWallet", how, at(5, 3)));
    ASSERT_TRUE(save_user_api_key("", "", "0xWallet", how, at(0, 4)));
    ASSERT_TRUE(save_user_api_key("weird-tool", "token-123456", " ", how, at(0, 5)));

    auto stored = config();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->api_preference, "smart-routing");
    ASSERT_EQ(stored->api_keys.size(), 5u);
    struct Expect {
        std::string id, provider, name, preview, created_at;
    } expected[] = {
        {"anthropic_1797190206", "anthropic", "Anthropic", "sk...****ey", "2026-12-13T19:30:06.123456+00:00"},
        {"OpenAI_1797190207", "OpenAI", "OpenAI", "****", "2026-12-13T19:30:07+00:00"},
        {"openai_1797190208", "openai", "OpenAI", "sk-...****0002", "2026-12-13T19:30:08.000000005+00:00"},
        {"_1797190209", "", "", "****", "2026-12-13T19:30:09+00:00"},
        {"weird-tool_1797190210", "weird-tool", "weird-tool", "tok...****456", "2026-12-13T19:30:10+00:00"},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& key = stored->api_keys[i];
        EXPECT_EQ(key.id, expected[i].id);
        EXPECT_EQ(key.provider, expected[i].provider);
        EXPECT_EQ(key.name, expected[i].name);
        EXPECT_EQ(key.key_preview, expected[i].preview);
        EXPECT_EQ(key.created_at, expected[i].created_at);
        EXPECT_FALSE(key.last_used);
    }
    EXPECT_EQ(decrypt_api_key(stored->api_keys[2].encrypted_key, "0xWallet", how).value_or(""), "sk-second-key-0002");
    EXPECT_EQ(decrypt_api_key(stored->api_keys[4].encrypted_key, " ", how).value_or(""), "token-123456");
    EXPECT_EQ(file_text().find("sk-second-key"), std::string::npos) << "no key in the clear";
}

TEST_F(SaveApiKeyTest, DisplayNamesOfEveryKnownProvider) {
    const std::pair<std::string, std::string> names[] = {
        {"anthropic", "Anthropic"}, {"openai", "OpenAI"},         {"google", "Google AI"},
        {"deepseek", "DeepSeek"},   {"slack", "Slack"},           {"discord", "Discord"},
        {"notion", "Notion"},       {"linear", "Linear"},         {"spotify", "Spotify"},
        {"todoist", "Todoist"},     {"elevenlabs", "ElevenLabs"}, {"philips-hue", "Philips Hue"},
        {"homeassistant", "Home Assistant"}, {"Slack", "Slack"},   {"hue", "hue"},
    };
    for (const auto& [provider, name] : names) EXPECT_EQ(provider_display_name(provider), name) << provider;
}

TEST_F(SaveApiKeyTest, WalletAddressRulesAndEncryptionFailuresWriteNothing) {
    EXPECT_EQ(save_user_api_key("openai", "k", std::nullopt, how, at()).error(),
              "Wallet address is required to encrypt API key");
    EXPECT_EQ(save_user_api_key("openai", "k", "", how, at()).error(), "Wallet address cannot be empty");
    auto broken = how;
    broken.secret = [] { return Result<InstallationSecret>(fail("no Secret Service")); };
    EXPECT_EQ(save_user_api_key("openai", "k", "0x1", broken, at()).error(),
              "Failed to encrypt API key: no Secret Service");
    EXPECT_FALSE(fs::exists(file()));

    // Through the command table: absent and null are "required", a number is refused
    // before the body runs.
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "k"}}),
              std::make_pair(false, ordered_json("Wallet address is required to encrypt API key")));
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "k"}, {"walletAddress", nullptr}}),
              std::make_pair(false, ordered_json("Wallet address is required to encrypt API key")));
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "k"}, {"walletAddress", ""}}),
              std::make_pair(false, ordered_json("Wallet address cannot be empty")));
    auto [ok, refused] = call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "k"}, {"walletAddress", 5}});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `walletAddress`")) << refused;
    std::tie(ok, refused) = call("save_user_api_key", {{"provider", "openai"}, {"walletAddress", "0x1"}});
    EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `apiKey`")) << refused;
    std::tie(ok, refused) = call("delete_user_api_key", {{"keyId", 1}});
    EXPECT_TRUE(refused.get<std::string>().starts_with("invalid args `keyId`")) << refused;
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SaveApiKeyTest, ConcurrentSavesOfDifferentProvidersAreAllKept) {
    std::vector<std::future<Status>> saves;
    for (int i = 0; i < 8; ++i) {
        saves.push_back(std::async(std::launch::async, [this, i] {
            return save_user_api_key(fmt::format("p{}", i), "some-long-key-text", "0x1", how, at(0, i));
        }));
    }
    for (auto& s : saves) EXPECT_TRUE(s.get());
    auto stored = config();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->api_keys.size(), 8u);
}

// A keyring that does not answer (a hung daemon, an unlock prompt nobody sees) must not
// hold a command: the secret's call answers an error once its bound has passed, and the
// late call still reaches the store before the next one.
TEST(ApiKeySecretBound, AStoreThatDoesNotAnswerIsAnErrorAfterTheBound) {
    using namespace std::chrono_literals;
    auto released = std::make_shared<std::promise<void>>();
    std::shared_future<void> release = released->get_future().share();
    auto stored = std::make_shared<std::optional<std::string>>();
    auto reached = std::make_shared<std::vector<std::string>>();  // written on the credential thread only
    SecretCalls stuck;
    stuck.bound = 20ms;
    stuck.entry.read = [release, stored, reached]() -> Result<std::optional<std::string>> {
        release.wait();
        reached->push_back("read");
        return *stored;
    };
    stuck.entry.write = [stored, reached](std::string_view secret) -> Status {
        reached->push_back("write");
        *stored = std::string(secret);
        return {};
    };
    const KeyEncryption how{[&] { return installation_api_key_secret(stuck); },
                            [](std::span<unsigned char> out) -> Status {
                                std::fill(out.begin(), out.end(), 7);
                                return {};
                            },
                            "label"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(encrypt_api_key("sk-test", "0x1", how).error(),
                  "Failed to encrypt API key: the credential store did not answer within 20 ms");
    }
    released->set_value();
    // Waits only for the calls queued before it, which now answer at once.
    SecretCalls answered = stuck;
    answered.bound = 60s;
    auto secret = installation_api_key_secret(answered);
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_EQ(*reached, (std::vector<std::string>{"read", "write", "read", "read"})) << "made once, in order";
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(**stored, [&] {
        std::string hex;
        for (unsigned char b : *secret) hex += fmt::format("{:02x}", b);
        return hex;
    }());
}

}  // namespace
}  // namespace kestrun::account
