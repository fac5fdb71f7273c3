// The service token follows the account signed in through every file of the gateway:
// another account's sign-in puts its token in each place, Close Wallet removes it from
// each, and nothing the user set elsewhere is touched.
#include <gtest/gtest.h>

#include <optional>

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

TEST(ServiceTokenPlaces, EachPlaceTakesTheTokenOrLosesIt) {
    struct Case {
        const char* name;
        json document;
        std::optional<std::string> token;
        Change change;
        json expected;
    };
    json signed_in = holders(kProxy);
    signed_in["channels"]["kestrun"]["jwt"] = kSecond;
    signed_in["models"]["providers"]["kestrun"]["apiKey"] = kSecond;
    signed_in["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"] = kSecond;
    json closed = holders(kProxy);
    closed["channels"]["kestrun"].erase("jwt");
    closed["models"]["providers"]["kestrun"].erase("apiKey");
    closed["agents"]["defaults"]["memorySearch"]["remote"].erase("apiKey");
    // A search the user pointed at another service keeps its own key.
    json elsewhere_closed = holders("https://search.example/v1");
    elsewhere_closed["channels"]["kestrun"].erase("jwt");
    elsewhere_closed["models"]["providers"]["kestrun"].erase("apiKey");
    const json no_holders = {{"gateway", {{"mode", "local"}}}, {"channels", {{"telegram", {{"botToken", "x"}}}}}};

    const Case cases[] = {
        {"another account signs in", holders(kProxy), kSecond, Change::Write, signed_in},
        {"the wallet is closed", holders(kProxy), std::nullopt, Change::Write, closed},
        {"a sign-in after Close Wallet", closed, kSecond, Change::Write, signed_in},
        {"the same token again", signed_in, kSecond, Change::Keep, signed_in},
        {"closed twice", closed, std::nullopt, Change::Keep, closed},
        {"search elsewhere", holders("https://search.example/v1"), std::nullopt, Change::Write, elsewhere_closed},
        {"no holders are made", no_holders, kSecond, Change::Keep, no_holders},
        {"not an object", json::array({1}), kSecond, Change::Keep, json::array({1})},
    };
    for (const auto& c : cases) {
        json document = c.document;
        EXPECT_EQ(place_service_token(document, c.token), c.change) << c.name;
        EXPECT_EQ(document, c.expected) << c.name;
    }
}

class ServiceTokenFilesTest : public ConfigTest {
protected:
    fs::path container() const { return root / "container"; }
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
    ASSERT_EQ(follow_service_token(std::nullopt), true);
    for (const auto& file : {config(), config_backup_path(config()), container() / "drumvale.json"}) {
        const auto text = slurp(file);
        EXPECT_EQ(text.find(kFirst), std::string::npos) << file;
        EXPECT_NE(text.find(kProxy), std::string::npos) << file;  // the provider stays, keyless
    }
    EXPECT_EQ(follow_service_token(std::nullopt), false);

    // The next account's sign-in puts its token back where the start had put the first's.
    ASSERT_EQ(follow_service_token(std::string(kSecond)), true);
    const auto document = *read_gateway_config();
    EXPECT_EQ(document["channels"]["kestrun"]["jwt"], kSecond);
    EXPECT_EQ(document["models"]["providers"]["kestrun"]["apiKey"], kSecond);
    EXPECT_EQ(document["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"], kSecond);
    EXPECT_EQ(mode(config()), 0600u);
}

TEST_F(ServiceTokenFilesTest, NoFileIsMadeAndAnUnreadableOneIsLeftAsItIs) {
    ScopedEnv dir("DRUMVALE_CONFIG_DIR", container().string());
    EXPECT_EQ(follow_service_token(std::string(kSecond)), false);
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(container() / "drumvale.json"));

    write_text(config(), std::string("{\"channels\": {\"kestrun\": {\"jwt\": \"") + kFirst + "\"}");
    const auto broken = slurp(config());
    const auto followed = follow_service_token(std::nullopt);
    ASSERT_FALSE(followed);
    EXPECT_NE(followed.error().find("Failed to parse config"), std::string::npos) << followed.error();
    EXPECT_EQ(slurp(config()), broken);
}

}  // namespace
}  // namespace kestrun::config
