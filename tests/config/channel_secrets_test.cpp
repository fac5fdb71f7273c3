// Which parts of a channel account the log masker learns: the members named like a
// credential, and the credential parts of every address (webhooks carry theirs in the
// path or the query), while the host and the path's plain words stay readable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/channels/channel_secrets.h"
#include "config/channels/credential_urls.h"
#include "shell/secrets.h"

namespace kestrun::config {
namespace {

TEST(ChannelSecrets, CredentialMembersByName) {
    struct Case {
        const char* name;
        bool credential;
    };
    const Case cases[] = {
        {"botToken", true},     {"token", true},       {"appToken", true},      {"signingSecret", true},
        {"password", true},     {"jwt", true},         {"apiKey", true},        {"appKey", true},
        {"encryptKey", true},   {"encodingAESKey", true}, {"api_key", true},    {"apikey", true},
        {"APIKEY", true},       {"privateKey", true},  {"key", true},           {"keys", true},
        {"apiKeys", true},      {"keyId", true},       {"encrypt-key", true},   {"passphrase", true},
        {"credentials", true},  {"dbPasswd", true},    {"accessToken", true},   {"refresh_token", true},
        {"webhookSecretToken", true}, {"tokenId", true}, {"urlToken", true},    {"APIKEY", true},
        // Members that say something about a credential: their values are words and addresses.
        {"tokenType", false},   {"token_type", false}, {"TokenType", false},    {"tokenUrl", false},
        {"secretName", false},  {"passwordFile", false}, {"apiKeyHeader", false}, {"accessTokenExpiresAt", false},
        {"token-endpoint", false}, {"keyFormat", false},
        {"keywords", false},    {"mentionKeywords", false}, {"keyboard", false}, {"keyring", false},
        {"keystorePath", false}, {"name", false},      {"webhookUrl", false},   {"appId", false},
        {"enabled", false},     {"dmPolicy", false},   {"allowFrom", false},    {"accounts", false},
        // A mark counts as a whole word, or as the end of one written without a break.
        {"tokenizer", false},   {"secretary", false},  {"tokenizerModel", false}, {"secretaryName", false},
        {"passwordless", false}, {"accesstoken", true},   {"clientsecret", true},
        {"tokens", true},       {"mySecrets", true},   {"userPasswords", true}, {"bearerJwt", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_credential_member(c.name), c.credential) << c.name;
}

TEST(ChannelSecrets, CredentialPartsOfAddresses) {
    using Pieces = std::vector<std::string>;
    struct Case {
        const char* text;
        Pieces pieces;
    };
    const Case cases[] = {
        {"https://hooks.slack.com/services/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",
         {"T0AB12CD3", "B0EF45GH6", "q7Rw2ZxY9kLm3NpV8sTu4WcE"}},
        // A Slack secret without a digit is caught by its length.
        {"https://hooks.slack.com/services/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",
         {"T0AB12CD3", "B0EF45GH6", "qRwZxYkLmNpVsTuWcEaBdFgH"}},
        {"https://discord.com/api/webhooks/112233445566778899/AbC-dEf_GhIjKlMnOpQrStUvWxYz0123456789",
         {"112233445566778899", "AbC-dEf_GhIjKlMnOpQrStUvWxYz0123456789"}},
        {"https://open.feishu.cn/open-apis/bot/v2/hook/0f8e7d6c-5b4a-4392-8170-a1b2c3d4e5f6",
         {"0f8e7d6c-5b4a-4392-8170-a1b2c3d4e5f6"}},
        {"https://oapi.dingtalk.com/robot/send?access_token=abcdefabcdef0123&timestamp=1700000000000&sign=hG8%2BqZ",
         {"abcdefabcdef0123", "1700000000000", "hG8%2BqZ"}},
        {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa",
         {"693a91f6-7xxx-4bc4-97a0-0ec2sifa5aaa"}},
        {"https://api.telegram.org/bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage",
         {"bot123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw", "123456789:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw"}},
        {"https://relay:s3cr3t-Pass@relay.example.com:8443/inbox", {"s3cr3t-Pass"}},
        {"https://ghp_1234567890abcdef@example.com/", {"ghp_1234567890abcdef"}},
        {"wss://gw.example.com/socket?apiKey=plainletters&lang=english&version=latest",
         {"plainletters"}},
        {"https://example.com/hook#token=tokenvalue", {"tokenvalue"}},
        // An address inside a longer text, ended by white space or a quote.
        {"posting to \"https://open.feishu.cn/open-apis/bot/v2/hook/9a8b7c6d-0000-1111-2222-333344445555\" now",
         {"9a8b7c6d-0000-1111-2222-333344445555"}},
        // Plain words of a path and plain texts give nothing.
        {"https://open.feishu.cn/open-apis/bot/v2/hook/", {}},
        {"https://example.com/services/webhooks/sendMessage", {}},
        // Long path words and versioned ones are words, not credentials; the tokens beside
        // them still count.
        {"https://hooks.example.com/incoming-webhooks/T0AB12CD3/KqRwZxYkLmNpVsTuWcEaBdFg",
         {"T0AB12CD3", "KqRwZxYkLmNpVsTuWcEaBdFg"}},
        {"https://auth.example.com/authentication-service/oauth2/token?client=web-dashboard", {}},
        {"https://example.com/api-v10/oauth2-callback/XMLHttpRequestHandler/getIPAddress", {}},
        {"https://example.com/hooks/qzxkvbnmwrtplkjh", {"qzxkvbnmwrtplkjh"}},
        {"https://example.com/hooks/XXXXXXXXXXXXXXXXXXXXXXXX", {"XXXXXXXXXXXXXXXXXXXXXXXX"}},
        {"not an address: 1234567890", {}},
        {"://nothing-before-it/abc123456", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(url_credentials(c.text), c.pieces) << c.text;
}

// The accounts of the gateway's configuration as the masker learns them: every key and
// webhook secret is masked in a line the gateway might print; hosts, words and short values
// stay.
TEST(ChannelSecrets, EveryCredentialOfAnAccountIsMasked) {
    const json channels = {
        {"feishu",
         {{"accounts",
           {{"main",
             {{"appId", "cli_a1b2c3d4e5"},
              {"appSecret", "feishuAppSecret9x8y7z"},
              {"encryptKey", "feishuEncryptKey6w5v4u"},
              {"keywords", {"assistant", "support"}},
              {"webhookUrl", "https://open.feishu.cn/open-apis/bot/v2/hook/5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170"}}}}}}},
        {"dingtalk",
         {{"appKey", "dingAppKey3t2s1r"},
          {"webhook", "https://oapi.dingtalk.com/robot/send?access_token=dingAccessToken0q9p8o"}}},
        {"custom", {{"apiKey", "customApiKey7n6m5l"}, {"sessionKey", "main"}, {"relay", "https://relay:relayPw4k3j2i@relay.example.com/x"}}},
    };
    register_channel_credentials(channels);
    const std::vector<std::string> secrets = {"feishuAppSecret9x8y7z", "feishuEncryptKey6w5v4u",
                                              "5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170", "dingAppKey3t2s1r",
                                              "dingAccessToken0q9p8o", "customApiKey7n6m5l", "relayPw4k3j2i"};
    for (const auto& secret : secrets) {
        EXPECT_EQ(mask_secrets("value " + secret + " end"), fmt::format("value {} end", kSecretMask)) << secret;
    }
    EXPECT_EQ(mask_secrets("POST https://open.feishu.cn/open-apis/bot/v2/hook/5e4d3c2b-1a09-4f8e-b7d6-c5b4a3928170"),
              fmt::format("POST https://open.feishu.cn/open-apis/bot/v2/hook/{}", kSecretMask));
    EXPECT_EQ(mask_secrets("the assistant answered on main for cli_a1b2c3d4e5"),
              "the assistant answered on main for cli_a1b2c3d4e5");
}

// Members named only like a credential are ordinary settings: their values stay readable.
TEST(ChannelSecrets, MembersThatOnlyResembleCredentialsAreShown) {
    register_channel_credentials({{"assistant",
                                   {{"tokenizer", "cl100k_base_tokenizer"},
                                    {"secretary", "Margaret Lindqvist"},
                                    {"botToken", "assistantBotTok3n9x8"}}}});
    EXPECT_EQ(mask_secrets("tokenizer=cl100k_base_tokenizer secretary=Margaret Lindqvist bot=assistantBotTok3n9x8"),
              fmt::format("tokenizer=cl100k_base_tokenizer secretary=Margaret Lindqvist bot={}", kSecretMask));
}

// Pieces of paths: words as services name them, and what is drawn at random.
TEST(ChannelSecrets, PathPiecesThatReadAsWords) {
    struct Case {
        const char* piece;
        bool words;
    };
    const Case cases[] = {
        {"incoming-webhooks", true},   {"authentication-service", true}, {"sendMessage", true},
        {"oauth2", true},              {"api-v10", true},                 {"XMLHttpRequest", true},
        {"https", true},               {"open_apis.v2", true},            {"Webhooks", true},
        {"qRwZxYkLmNpVsTuWcEaBdFgH", false}, {"KqRwZxYkLmNpVsTuWcEaBdFg", false}, {"a1b2c3d4e5f6", false},
        {"0f8e7d6c-5b4a-4392", false}, {"T0AB12CD3", false},             {"112233445566778899", false},
        {"qzxkvbnmwrtplkjh", false},   {"XXXXXXXXXXXXXXXXXXXXXXXX", false}, {"bot123:AAHdq", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_words(c.piece), c.words) << c.piece;
}

// Ordinary words are never blanked: a `tokenType`'s "Bearer" (also as a member of a
// credential object) and the words of a webhook's path; the credentials beside them are
// masked in every shape: as printed, wrapped over two lines, %-encoded.
TEST(ChannelSecrets, OrdinaryWordsStayWhileEveryShapeOfACredentialIsMasked) {
    const json channels = {
        {"relay",
         {{"auth", {{"tokenType", "Bearer"}, {"accessToken", "relayAccess+Tok/9x8="}, {"tokenUrl", "https://auth.example.com/oauth2/token"}}},
          {"oauth", {{"credentials", {{"type", "Bearer"}, {"secret", "relayOauthSecret5q4"}}}}},
          {"webhook", "https://hooks.example.com/incoming-webhooks/authentication-service/Zq7Yx6Wv5Ut4Sr3Qp2"}}},
    };
    register_channel_credentials(channels);
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Authorization: Bearer relayAccess+Tok/9x8=", fmt::format("Authorization: Bearer {}", kSecretMask)},
        {"POST https://hooks.example.com/incoming-webhooks/authentication-service/Zq7Yx6Wv5Ut4Sr3Qp2",
         fmt::format("POST https://hooks.example.com/incoming-webhooks/authentication-service/{}", kSecretMask)},
        {"token=relayAccess%2BTok%2F9x8%3D", fmt::format("token={}", kSecretMask)},
        {"token=relayAccess%2bTok%2f9x8%3d", fmt::format("token={}", kSecretMask)},
        {"invalid secret relayOauth\n  Secret5q4", fmt::format("invalid secret {}\n  {}", kSecretMask, kSecretMask)},
        {"token type Bearer, endpoint https://auth.example.com/oauth2/token",
         "token type Bearer, endpoint https://auth.example.com/oauth2/token"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kestrun::config
