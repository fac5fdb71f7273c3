// The service token follows the account signed in through every file of the gateway:
// another account's sign-in puts its token in each place, Close Wallet removes it from
// each, and nothing the user set elsewhere is touched.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/ensure.h"
#include "config/service_token.h"
#include "config_fixture.h"

namespace kestrun::config {
namespace {

using testing::ScopedEnv;
using testing::slurp;
using testing::write_text;

constexpr const char* kFirst = "tok-account-one-4f1c";
constexpr const char* kSecond = "tok-account-two-9b7e";
constexpr const char* kProxy = "https://svc.example/api/v1/proxy/v1";

json holders(const json& remote_base) {
    return {{"channels", {{"kestrun", {{"enabled", true}, {"jwt", kFirst}}}}},
            {"models", {{"providers", {{"kestrun", {{"baseUrl", kProxy}, {"apiKey", kFirst}}}}}}},
            {"agents", {{"defaults", {{"memorySearch", {{"remote", {{"baseUrl", remote_base}, {"apiKey", kFirst}}}}}}}}}};
}

// A configuration of one shape: the Kestrun channel with a `jwt`, without one ("bare") or
// absent; the provider present or absent; the remote search at the provider's address
// ("same"), at another ("elsewhere", with the user's own key) or absent. Each holder that
// carries the token carries `token` (none: the member is absent).
struct Shape {
    const char* channel;
    bool provider;
    const char* remote;
};

json configuration(const Shape& shape, const std::optional<std::string>& token) {
    json document = {{"gateway", {{"mode", "local"}}}, {"channels", {{"telegram", {{"botToken", "x"}}}}}};
    const auto with_token = [&](json holder, const char* key) {
        if (token) holder[key] = *token;
        return holder;
    };
    if (std::string(shape.channel) == "jwt") document["channels"]["kestrun"] = with_token({{"enabled", true}}, "jwt");
    if (std::string(shape.channel) == "bare") document["channels"]["kestrun"] = {{"enabled", true}};
    if (shape.provider) document["models"]["providers"]["kestrun"] = with_token({{"baseUrl", kProxy}}, "apiKey");
    if (std::string(shape.remote) == "same")
        document["agents"]["defaults"]["memorySearch"]["remote"] = with_token({{"baseUrl", kProxy}}, "apiKey");
    if (std::string(shape.remote) == "elsewhere") {
        document["agents"]["defaults"]["memorySearch"]["remote"] = {{"baseUrl", "https://search.example/v1"},
                                                                     {"apiKey", "the user's own"}};
    }
    return document;
}

// Where the token goes, for every shape of configuration, when an account signs in (or
// the token is renewed) and when the wallet is closed. Holders are never created, each
// stands on its own, and a search at another address keeps the user's key.
TEST(ServiceTokenPlaces, EachShapeOfConfigurationTakesTheTokenOnlyWhereItsHoldersAre) {
    struct Case {
        Shape before;
        Shape signed_in;  // the shape after `kSecond` is placed (a bare channel takes a jwt)
    };
    const Case cases[] = {
        {{"jwt", true, "same"}, {"jwt", true, "same"}},
        {{"bare", true, "same"}, {"jwt", true, "same"}},
        {{"none", true, "same"}, {"none", true, "same"}},
        {{"jwt", false, "same"}, {"jwt", false, "same"}},
        {{"jwt", true, "elsewhere"}, {"jwt", true, "elsewhere"}},
        {{"jwt", true, "none"}, {"jwt", true, "none"}},
        {{"bare", false, "none"}, {"jwt", false, "none"}},
        {{"none", false, "elsewhere"}, {"none", false, "elsewhere"}},
        {{"none", false, "none"}, {"none", false, "none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("channel {}, provider {}, search {}", c.before.channel, c.before.provider, c.before.remote));
        json document = configuration(c.before, std::string(kFirst));
        json expected = configuration(c.signed_in, std::string(kSecond));
        if (!c.before.provider && std::string(c.before.remote) == "same") {
            // No provider to tell the search's address by: the search keeps what it had.
            expected["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"] = kFirst;
        }
        const bool holds_token = std::string(c.before.channel) != "none" || c.before.provider;
        EXPECT_EQ(place_service_token(document, std::string(kSecond)), holds_token ? Change::Write : Change::Keep);
        EXPECT_EQ(document, expected);
        EXPECT_EQ(place_service_token(document, std::string(kSecond)), Change::Keep) << "the same token again";

        // Close Wallet: the token leaves every place it was put.
        json closed = expected;
        EXPECT_EQ(place_service_token(closed, std::nullopt), holds_token ? Change::Write : Change::Keep);
        json expected_closed = configuration(c.signed_in, std::nullopt);
        if (std::string(c.signed_in.channel) == "jwt") expected_closed["channels"]["kestrun"].erase("jwt");
        if (!c.before.provider && std::string(c.before.remote) == "same") {
            expected_closed["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"] = kFirst;
        }
        EXPECT_EQ(closed, expected_closed);
        EXPECT_EQ(place_service_token(closed, std::nullopt), Change::Keep) << "closed twice";
        // The next sign-in puts it back where it was.
        EXPECT_EQ(place_service_token(closed, std::string(kSecond)), holds_token ? Change::Write : Change::Keep);
        EXPECT_EQ(closed, expected);
    }
    for (json odd : {json::array({1}), json("text"), json(nullptr), json{{"channels", {{"kestrun", "x"}}}}}) {
        const json before = odd;
        EXPECT_EQ(place_service_token(odd, std::string(kSecond)), Change::Keep) << before;
        EXPECT_EQ(odd, before);
    }
}

class ServiceTokenFilesTest : public ConfigTest {
protected:
    fs::path container() const { return root / "container"; }
    // Whether a follow changed a file; nullopt when it failed.
    static std::optional<bool> changed(const Result<TokenFollow>& follow) {
        if (!follow) return std::nullopt;
        EXPECT_EQ(follow->left_behind, "");
        return follow->changed;
    }
};

TEST_F(ServiceTokenFilesTest, CloseWalletLeavesTheTokenInNoFileOfTheGateway) {
    ScopedEnv base("KESTRUN_SERVICE_BASE_URL", "https://svc.example");
    ScopedEnv dir("DRUMVALE_CONFIG_DIR", container().string());
    ensure_gateway_config(std::string(kFirst));
    // A later write of the document leaves the token in its json.bak copy too.
    ASSERT_TRUE(write_gateway_config(*read_gateway_config()));
    // The container folder of its own, as the token push writes it.
    write_text(container() / "drumvale.json", holders(kProxy).dump());
    ASSERT_NE(slurp(config_backup_path(config())).find(kFirst), std::string::npos);

    EXPECT_EQ(service_token_files(), (std::vector<fs::path>{config(), config_backup_path(config()), container() / "drumvale.json"}));
    ASSERT_EQ(changed(follow_service_token(std::nullopt)), true);
    for (const auto& file : {config(), config_backup_path(config()), container() / "drumvale.json"}) {
        const auto text = slurp(file);
        EXPECT_EQ(text.find(kFirst), std::string::npos) << file;
        EXPECT_NE(text.find(kProxy), std::string::npos) << file;  // the provider stays, keyless
    }
    EXPECT_EQ(changed(follow_service_token(std::nullopt)), false);

    // The next account's sign-in puts its token back where the start had put the first's.
    ASSERT_EQ(changed(follow_service_token(std::string(kSecond))), true);
    const auto document = *read_gateway_config();
    EXPECT_EQ(document["channels"]["kestrun"]["jwt"], kSecond);
    EXPECT_EQ(document["models"]["providers"]["kestrun"]["apiKey"], kSecond);
    EXPECT_EQ(document["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"], kSecond);
    EXPECT_EQ(mode(config()), 0600u);
}

TEST_F(ServiceTokenFilesTest, NoFileIsMadeAndAnUnreadableOneIsLeftAsItIs) {
    ScopedEnv dir("DRUMVALE_CONFIG_DIR", container().string());
    EXPECT_EQ(changed(follow_service_token(std::string(kSecond))), false);
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(container() / "drumvale.json"));

    write_text(config(), std::string("{\"channels\": {\"kestrun\": {\"jwt\": \"") + kFirst + "\"}");
    const auto broken = slurp(config());
    const auto followed = follow_service_token(std::nullopt);
    ASSERT_FALSE(followed);
    EXPECT_NE(followed.error().find("Failed to parse config"), std::string::npos) << followed.error();
    EXPECT_EQ(slurp(config()), broken);
}

// The configuration is what the gateway works by: it goes first, and a copy that cannot be
// read never stops it. An unreadable json.bak becomes a copy of the configuration again;
// a container copy that cannot be read is left and named; a configuration that cannot be
// read changes nothing anywhere.
TEST_F(ServiceTokenFilesTest, TheConfigurationLeadsAndAnUnreadableCopyNeverHoldsItBack) {
    ScopedEnv base("KESTRUN_SERVICE_BASE_URL", "https://svc.example");
    ScopedEnv dir("DRUMVALE_CONFIG_DIR", container().string());
    ensure_gateway_config(std::string(kFirst));
    const auto backup = config_backup_path(config());
    for (const char* unreadable : {"\xFF\xFE not text", "{\"channels\": "}) {
        SCOPED_TRACE(unreadable);
        write_text(backup, unreadable);
        write_text(container() / "drumvale.json", holders(kProxy).dump());
        auto followed = follow_service_token(std::string(kSecond));
        ASSERT_TRUE(followed) << followed.error();
        EXPECT_TRUE(followed->changed);
        EXPECT_EQ(followed->left_behind, "");
        EXPECT_EQ(slurp(backup), slurp(config()));
        EXPECT_EQ(mode(backup), 0600u);
        EXPECT_EQ(json::parse(slurp(container() / "drumvale.json"))["channels"]["kestrun"]["jwt"], kSecond);

        write_text(container() / "drumvale.json", unreadable);
        followed = follow_service_token(std::string(kFirst));
        ASSERT_TRUE(followed) << followed.error();
        EXPECT_TRUE(followed->changed);
        EXPECT_NE(followed->left_behind.find((container() / "drumvale.json").string()), std::string::npos)
            << followed->left_behind;
        EXPECT_EQ(json::parse(slurp(config()))["channels"]["kestrun"]["jwt"], kFirst);
        EXPECT_EQ(json::parse(slurp(backup))["channels"]["kestrun"]["jwt"], kFirst);
        EXPECT_EQ(slurp(container() / "drumvale.json"), unreadable);
    }

    // The configuration itself unreadable: its error, and no other file changes.
    write_text(container() / "drumvale.json", holders(kProxy).dump());
    const auto copies = slurp(backup) + slurp(container() / "drumvale.json");
    write_text(config(), "{\"channels\": ");
    const auto followed = follow_service_token(std::string(kSecond));
    ASSERT_FALSE(followed);
    EXPECT_TRUE(followed.error().starts_with("Failed to parse config")) << followed.error();
    EXPECT_EQ(slurp(backup) + slurp(container() / "drumvale.json"), copies);
}

}  // namespace
}  // namespace kestrun::config
