// The API-key commands with the system's own credential store behind the installation
// secret (a private Secret Service on Linux; the Wine prefix's credentials under Wine):
// the commands answer as the page calls them, only a preview leaves the panel, and the
// stored key is sealed in the one format every system reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "account/api_key_crypto.h"
#include "account/api_keys.h"
#include "account/panel_config.h"
#include "api_keys_fixture.h"
#include "base/base64.h"
#include "credential_env.h"
#include "platform/cipher.h"
#include "platform/credential_store.h"

namespace kestrun::account {
namespace {

// The store outlives a test on some systems (the Wine prefix's), so each test starts and
// ends without the secret.
class ApiKeySecretTest : public AccountHomeEnv<testing::CredentialStoreEnv> {
protected:
    void SetUp() override {
        AccountHomeEnv::SetUp();
        forget_secret();
    }
    void TearDown() override {
        forget_secret();
        AccountHomeEnv::TearDown();
    }
    static void forget_secret() {
        if (auto entry = platform::CredentialEntry::open("kestrun-panel", "api-key-secret")) (void)entry->remove();
    }
    fs::path file() const { return home_state_dir().value_or(fs::path()) / "panel-config.json"; }
};

// The installation secret is made once, kept in the credential store and opens the stored
// keys.
TEST_F(ApiKeySecretTest, SavedKeysOpenWithTheSecretFromTheCredentialStore) {
    ASSERT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "sk-live-abcdef123456"}, {"walletAddress", "0xAbC"}}),
              std::make_pair(true, ordered_json(nullptr)));
    auto entry = platform::CredentialEntry::open("kestrun-panel", "api-key-secret");
    ASSERT_TRUE(entry) << entry.error();
    auto first = entry->read();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->size(), 64u);

    ASSERT_EQ(call("save_user_api_key", {{"provider", "notion"}, {"apiKey", "secret_notion_1"}, {"walletAddress", "0xAbC"}}).first,
              true);
    EXPECT_EQ(entry->read().value(), *first) << "the secret is made once";

    KeyEncryption from_store = installation_key_encryption();
    auto config = parse_panel_config(testing::slurp(file()));
    ASSERT_TRUE(config);
    ASSERT_EQ(config->api_keys.size(), 2u);
    EXPECT_EQ(decrypt_api_key(config->api_keys[0].encrypted_key, "0xAbC", from_store).value_or(""),
              "sk-live-abcdef123456");
    EXPECT_EQ(decrypt_api_key(config->api_keys[1].encrypted_key, "0xAbC", from_store).value_or(""), "secret_notion_1");

    auto listed = call("get_user_api_keys");
    EXPECT_EQ(listed.second.dump().find("sk-live"), std::string::npos);
    EXPECT_EQ(listed.second[0]["keyPreview"], "sk-...****3456");
}

TEST_F(ApiKeySecretTest, MalformedStoredSecretIsLeftAloneAndSavingFails) {
    auto entry = platform::CredentialEntry::open("kestrun-panel", "api-key-secret");
    ASSERT_TRUE(entry) << entry.error();
    ASSERT_TRUE(entry->write("not-a-secret"));
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "k"}, {"walletAddress", "0x1"}}),
              std::make_pair(false, ordered_json("Failed to encrypt API key: the stored API-key secret is malformed")));
    EXPECT_EQ(entry->read().value(), std::optional<std::string>("not-a-secret"));
    EXPECT_FALSE(fs::exists(file()));
}

// Save, list, prefer and delete through the command table, as the page's calls arrive;
// the stored key opens with the stored secret by the layout alone: base64 of nonce,
// ciphertext and tag, under HMAC-SHA-256(secret, label || address).
TEST_F(ApiKeySecretTest, SaveListPreferAndDeleteAnswerThroughTheCommands) {
    EXPECT_EQ(call("get_api_preference"), std::make_pair(true, ordered_json("smart-routing")));
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}, {"apiKey", "sk-live-abcdef123456"},
                                         {"walletAddress", "0xAbC"}}),
              std::make_pair(true, ordered_json(nullptr)));
    auto [listed, keys] = call("get_user_api_keys");
    ASSERT_TRUE(listed) << keys;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["provider"], "openai");
    EXPECT_EQ(keys[0]["keyPreview"], "sk-...****3456");
    EXPECT_EQ(keys.dump().find("abcdef123"), std::string::npos) << "only a preview leaves the panel";

    auto entry = platform::CredentialEntry::open("kestrun-panel", "api-key-secret");
    ASSERT_TRUE(entry) << entry.error();
    auto hex = entry->read();
    ASSERT_TRUE(hex && *hex && (*hex)->size() == 64u);
    InstallationSecret secret{};
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(std::stoi((*hex)->substr(2 * i, 2), nullptr, 16));
    auto config = parse_panel_config(testing::slurp(file()));
    ASSERT_TRUE(config) << config.error();
    ASSERT_EQ(config->api_keys.size(), 1u);
    auto sealed = decode_base64(config->api_keys[0].encrypted_key);
    ASSERT_TRUE(sealed && sealed->size() == 12 + std::string("sk-live-abcdef123456").size() + 16);
    std::array<unsigned char, 12> nonce{};
    std::copy_n(sealed->begin(), nonce.size(), nonce.begin());
    const auto key = derive_api_key_aes_key(secret, "kestrun-panel-apikey-enc-v001:", "0xAbC");
    EXPECT_EQ(platform::gcm_open(key, nonce, std::string_view(*sealed).substr(12)).value_or("<refused>"),
              "sk-live-abcdef123456");

    EXPECT_EQ(call("set_api_preference", {{"preference", "openai"}}).first, true);
    EXPECT_EQ(call("get_api_preference"), std::make_pair(true, ordered_json("openai")));
    EXPECT_EQ(call("delete_user_api_key", {{"keyId", keys[0]["id"]}}), std::make_pair(true, ordered_json(nullptr)));
    EXPECT_EQ(call("get_user_api_keys"), std::make_pair(true, ordered_json::array()));
    EXPECT_EQ(call("save_user_api_key", {{"provider", "openai"}}).second,
              "invalid args `apiKey` for command `save_user_api_key`: command save_user_api_key missing required key "
              "apiKey");
}

}  // namespace
}  // namespace kestrun::account
