// Container-mode edits of drumvale.json and panel-channels.json: in a container folder of
// its own, and in the default one, which is the gateway configuration every start writes.
#include <gtest/gtest.h>

#include "config/ensure.h"
#include "config/service_token.h"
#include "sandbox/docker/gateway_config.h"
#include "support/test_env.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::write_text;

// The container configuration folder is one of its own (DRUMVALE_CONFIG_DIR), apart from
// the gateway's state folder.
class GatewayConfigTest : public testing::ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        // Set after the base has made the scratch root, and before any edit, since the folder is
        // taken from this variable. The folder must exist as well: the edits do not create it.
        setenv("DRUMVALE_CONFIG_DIR", dir().c_str(), 1);
        fs::create_directories(dir());
    }
    void TearDown() override {
        // Left set, it would send the later token tests, which rely on the default folder, to this
        // one.
        unsetenv("DRUMVALE_CONFIG_DIR");
        ScratchEnv::TearDown();
    }
    fs::path dir() const { return root / "container-config"; }
    fs::path config() const { return dir() / "drumvale.json"; }
    fs::path channels() const { return dir() / "panel-channels.json"; }
    // Reads the disk anew each time, and throws if the file holds no valid JSON.
    json read_config() const { return json::parse(slurp(config())); }
};

// The whole provider entry expected in a container folder of its own after a push of "tok", models
// included.
const json kProvider = json::parse(R"({"baseUrl":"https://api.kestrun.ai/api/v1/proxy/v1","api":"openai-completions",
  "apiKey":"tok","models":[{"id":"claude-sonnet-4-5","name":"Claude Sonnet 4.5"},{"id":"gpt-5.2","name":"GPT-5.2"},
  {"id":"gemini-3-pro","name":"Gemini 3 Pro"},{"id":"gemini-3-flash","name":"Gemini 3 Flash"},
  {"id":"deepseek-chat","name":"DeepSeek V3"},{"id":"auto","name":"Kestrun Auto"}]})");

// The provider entry is replaced as a whole, so the member "old" disappears while the provider
// "other" stays. The default model is written when "agents" is absent or when "defaults" is there
// as an object or null; an "agents" without "defaults", or one that is a list, is left as it was.
// A file holding null counts as an empty configuration.
TEST_F(GatewayConfigTest, InitializeWritesTheProviderAndDefaultModelKeepingTheRest) {
    const std::string primary = R"("primary":"kestrun/gemini-3-flash")";
    struct Case {
        std::optional<std::string> before;
        std::string after_without_provider;  // models.providers.kestrun added below
    } cases[] = {
        {std::nullopt, R"({"agents":{"defaults":{"model":{)" + primary + "}}}}"},
        {"null", R"({"agents":{"defaults":{"model":{)" + primary + "}}}}"},
        {R"({"agents":{"list":[]}})", R"({"agents":{"list":[]}})"},
        {R"({"agents":[]})", R"({"agents":[]})"},
        {R"({"agents":{"defaults":null}})", R"({"agents":{"defaults":{"model":{)" + primary + "}}}}"},
        {R"({"agents":{"defaults":{"model":{"primary":"x","fallbacks":["y"]},"w":1}}})",
         R"({"agents":{"defaults":{"model":{"fallbacks":["y"],)" + primary + R"(},"w":1}}})"},
        {R"({"models":{"mode":"merge","providers":{"other":{"apiKey":"o"},"kestrun":{"old":1}}},"agents":{}})",
         R"({"models":{"mode":"merge","providers":{"other":{"apiKey":"o"}}},"agents":{}})"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The file of the previous case must go, because a case without a "before" stands for a
        // missing file.
        fs::remove(config(), ec);
        if (c.before) write_text(config(), *c.before);
        // The first push leaves a provider with another token, so the second shows that a repeated
        // push gives the same result as a single one.
        ASSERT_TRUE(initialize_drumvale_config("first")) << c.after_without_provider;
        ASSERT_TRUE(initialize_drumvale_config("tok"));
        json expected = json::parse(c.after_without_provider);
        // Indexing creates the missing "models" and "providers" objects, so cases that start
        // without them need not spell them out.
        expected["models"]["providers"]["kestrun"] = kProvider;
        EXPECT_EQ(read_config(), expected) << c.after_without_provider;
    }
}

// The error names the first member on the path that is not an object. The provider comes before
// the default model, so a bad "agents.defaults" is met only after the provider's path has passed;
// the unchanged file shows that nothing is saved until both have succeeded.
TEST_F(GatewayConfigTest, MemberOnTheWayNotAnObjectLeavesTheFileUnchanged) {
    struct Case {
        const char* before;
        const char* error;
    } cases[] = {
        {R"({"models":[]})", "Cannot navigate to: models"},
        {R"({"models":{"providers":"x"}})", "Cannot navigate to: models.providers"},
        {R"({"agents":{"defaults":5}})", "Cannot navigate to: agents.defaults"},
        {R"({"agents":{"defaults":{"model":"a/b"}}})", "Cannot navigate to: agents.defaults.model"},
        {"[1]", "Cannot navigate to: models"},
    };
    for (const auto& c : cases) {
        write_text(config(), c.before);
        EXPECT_EQ(initialize_drumvale_config("tok").error(), c.error);
        // Compared byte for byte, so even a rewrite with the same content but other spacing would
        // fail.
        EXPECT_EQ(slurp(config()), c.before);
    }
    write_text(config(), "{");
    // Only the start is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(initialize_drumvale_config("tok").error().starts_with("Failed to parse config: "));
    // A missing file is no error by itself, so with the folder gone the failure comes from the
    // write, and the folder is not made on the way.
    fs::remove_all(dir());
    EXPECT_EQ(initialize_drumvale_config("tok").error(), "Failed to write config: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(dir()));
}

// A boolean "plugins.enabled" is respected, even false, while a missing or non-boolean one becomes
// true. Only the first match leaves the deny list: nostr, a, nostr becomes a, nostr; a deny that
// is not a list stays. For telegram the channel's own "enabled" and "userEnabled" go and its other
// members stay. Discord, with no channel yet, gets a default account, whereas nostr gets no
// channel entry.
TEST_F(GatewayConfigTest, EnablePluginRules) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"nostr", "{}", R"({"plugins":{"enabled":true,"entries":{"nostr":{"enabled":true}}}})"},
        {"nostr", R"({"plugins":{"enabled":false,"deny":["nostr","a","nostr"],"entries":{"nostr":{"x":1}}}})",
         R"({"plugins":{"enabled":false,"deny":["a","nostr"],"entries":{"nostr":{"x":1,"enabled":true}}}})"},
        {"nostr", R"({"plugins":{"enabled":"yes","deny":"nostr"}})",
         R"({"plugins":{"enabled":true,"deny":"nostr","entries":{"nostr":{"enabled":true}}}})"},
        {"telegram", R"({"channels":{"telegram":{"enabled":false,"userEnabled":true,"accounts":[1],"k":2}}})",
         R"({"channels":{"telegram":{"accounts":[1],"k":2}},"plugins":{"enabled":true,"entries":{"telegram":{"enabled":true}}}})"},
        {"discord", "{}",
         R"({"channels":{"discord":{"accounts":{"default":{"enabled":true}}}},"plugins":{"enabled":true,"entries":{"discord":{"enabled":true}}}})"},
    };
    for (const auto& c : cases) {
        write_text(config(), c.before);
        ASSERT_TRUE(enable_gateway_plugins(std::string_view(c.name))) << c.before;
        EXPECT_EQ(read_config(), json::parse(c.after)) << c.before;
    }
    // A null channel is refused here, although initialize_drumvale_config takes a null
    // "agents.defaults" as empty.
    for (const char* bad : {R"({"plugins":[]})", R"({"plugins":{"entries":{"telegram":1}}})", R"({"channels":"x"})",
                            R"({"channels":{"telegram":null}})"}) {
        write_text(config(), bad);
        EXPECT_TRUE(enable_gateway_plugins(std::string_view("telegram")).error().starts_with("Cannot navigate to: "))
            << bad;
        EXPECT_EQ(slurp(config()), bad);
    }
}

TEST_F(GatewayConfigTest, PanelChannelsListGrowsOnlyAfterTheConfigurationIsWritten) {
    ASSERT_TRUE(enable_gateway_plugins(std::string_view("nostr")));
    EXPECT_EQ(json::parse(slurp(channels())), json({"nostr"}));
    // New names go to the end and a name already listed is not added twice, so the order of the
    // list is the order of first enabling.
    ASSERT_TRUE(enable_gateway_plugins(std::vector<std::string>{"telegram", "nostr"}));
    EXPECT_EQ(json::parse(slurp(channels())), json({"nostr", "telegram"}));
    // The content would be equal after a rewrite too; only the modification time tells the two
    // apart.
    const auto written = fs::last_write_time(channels());
    ASSERT_TRUE(enable_gateway_plugins(std::string_view("telegram")));
    EXPECT_EQ(fs::last_write_time(channels()), written);  // already listed: not rewritten

    // A list that is not an array of strings throughout is dropped, not repaired: even the valid
    // "a" is lost and only the new name remains.
    for (const char* bad : {"not json", R"(["a",1])", "{}"}) {
        write_text(channels(), bad);
        ASSERT_TRUE(enable_gateway_plugins(std::string_view("line")));
        EXPECT_EQ(json::parse(slurp(channels())), json({"line"})) << bad;
    }
    // A failed configuration write leaves the list alone; a list that cannot be written
    // fails nothing.
    write_text(config(), "{");
    // The unparsable configuration makes the call fail before the list is touched, so "zalo" does
    // not appear in it.
    EXPECT_FALSE(enable_gateway_plugins(std::string_view("zalo")));
    EXPECT_EQ(json::parse(slurp(channels())), json({"line"}));
    // The broken configuration has to go first, or the call would fail for that reason and not
    // reach the list.
    fs::remove(config());
    fs::remove(channels());
    // A folder with something in it stands where the list file belongs, so the list cannot be
    // written there.
    fs::create_directories(channels() / "sub");
    EXPECT_TRUE(enable_gateway_plugins(std::string_view("zalo")));
}

// The plugins are handled one by one, each saved before the next, with no undoing: telegram stays
// in both files, discord gives the error and slack is never tried.
TEST_F(GatewayConfigTest, PluginListStopsAtTheFirstFailure) {
    write_text(config(), R"({"plugins":{"entries":{"discord":"x"}}})");
    EXPECT_EQ(enable_gateway_plugins(std::vector<std::string>{"telegram", "discord", "slack"}).error(),
              "Cannot navigate to: plugins.entries.discord");
    const auto after = read_config();
    EXPECT_EQ(after["plugins"]["entries"]["telegram"]["enabled"], true);
    EXPECT_FALSE(after["plugins"]["entries"].contains("slack"));
    EXPECT_EQ(json::parse(slurp(channels())), json({"telegram"}));
}

// The token push over the configuration that the start's pass wrote: by default the
// container folder is the gateway's state folder (~/.drumvale), whatever the run mode. The
// pass owns the models and the default model; the push renews only the service token in
// the provider's key and in the memory search's, which goes to the same proxy.
class TokenPushOverTheStartsConfiguration : public testing::ScratchEnv {};

TEST_F(TokenPushOverTheStartsConfiguration, RenewsTheKeyAndLeavesTheModelsAndTheDefault) {
    const auto config = home() / ".drumvale" / "drumvale.json";
    fs::create_directories(config.parent_path());
    // Writes the configuration as a gateway start does, so the test pushes over real output and
    // not over a sample made by hand.
    config::ensure_gateway_config(std::string("start-token"));
    const json started = json::parse(slurp(config));
    // Preconditions that give the test its meaning: a push that wrote its own default model or its
    // six models would differ visibly from these values.
    ASSERT_EQ(started["agents"]["defaults"]["model"]["primary"], "kestrun/auto");
    ASSERT_EQ(started["models"]["providers"]["kestrun"]["models"].size(), 1u);

    json renewed = started;
    renewed["models"]["providers"]["kestrun"]["apiKey"] = "pushed-token";
    renewed["agents"]["defaults"]["memorySearch"]["remote"]["apiKey"] = "pushed-token";
    // Indexing a missing channel would create it and make the expectation wrong, so the token is
    // expected there only if the start wrote that channel.
    if (started.contains("channels") && started["channels"].contains("kestrun"))
        renewed["channels"]["kestrun"]["jwt"] = "pushed-token";
    // The memory search points to "another" and the provider to "p". The addresses differ, so its
    // key is not the service token and must survive.
    const json elsewhere = json::parse(R"({"models":{"providers":{"kestrun":{"baseUrl":"p","apiKey":"old",
        "models":[{"id":"auto"}]}}},"agents":{"defaults":{"model":{"primary":"kestrun/auto"},
        "memorySearch":{"remote":{"baseUrl":"another","apiKey":"its own"}}}}})");
    json elsewhere_renewed = elsewhere;
    elsewhere_renewed["models"]["providers"]["kestrun"]["apiKey"] = "pushed-token";
    struct Case {
        const char* what;
        // The last two cases expect no change: without a provider, or without a file, the push
        // succeeds and adds nothing.
        std::optional<json> before, after;  // nothing: no file
    } cases[] = {
        {"the start's configuration", started, renewed},
        {"a memory search of another address keeps its key", elsewhere, elsewhere_renewed},
        {"no provider yet: nothing to renew", json::parse(R"({"agents":{"defaults":{"model":{"primary":"x"}}}})"),
         json::parse(R"({"agents":{"defaults":{"model":{"primary":"x"}}}})")},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(config, ec);
        if (c.before) write_text(config, c.before->dump(2));
        ASSERT_TRUE(initialize_drumvale_config("pushed-token")) << c.what;
        ASSERT_TRUE(initialize_drumvale_config("pushed-token")) << c.what << ": a second push changes nothing more";
        if (!c.after) {
            // In a container folder of its own the same call would create the file; in the
            // gateway's folder creating it is left to the start.
            EXPECT_FALSE(fs::exists(config)) << c.what;
            continue;
        }
        EXPECT_EQ(json::parse(slurp(config)), *c.after) << c.what;
    }
}

// The push and the account switch place the token by one rule (config/service_token.h):
// whatever the shape of the configuration, the push leaves it as the switch's placing does.
TEST_F(TokenPushOverTheStartsConfiguration, PlacesTheTokenWhereTheAccountSwitchDoes) {
    const auto config = home() / ".drumvale" / "drumvale.json";
    fs::create_directories(config.parent_path());
    // The shapes vary which places for the token exist: the channel with or without a "jwt", the
    // provider with or without a key, and a memory search at the provider's address, at another
    // one, or with no provider to compare with.
    const char* shapes[] = {
        R"({"channels":{"kestrun":{"enabled":true,"jwt":"old"}}})",
        R"({"channels":{"kestrun":{"enabled":true}},"models":{"providers":{"kestrun":{"baseUrl":"p","apiKey":"old"}}}})",
        R"({"channels":{"kestrun":{"jwt":"old"}},"models":{"providers":{"kestrun":{"baseUrl":"p"}}},
            "agents":{"defaults":{"memorySearch":{"remote":{"baseUrl":"p","apiKey":"old"}}}}})",
        R"({"models":{"providers":{"kestrun":{"baseUrl":"p","apiKey":"old"}}},
            "agents":{"defaults":{"memorySearch":{"remote":{"baseUrl":"another","apiKey":"its own"}}}}})",
        R"({"agents":{"defaults":{"memorySearch":{"remote":{"baseUrl":"p","apiKey":"old"}}}}})",
        R"({"channels":{"telegram":{"botToken":"x"}}})",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        write_text(config, shape);
        ASSERT_TRUE(initialize_drumvale_config("pushed-token"));
        // The expectation comes from the shared rule itself, so this test pins only that both ways
        // agree; which places are right is checked by the test above. The function edits the JSON
        // in place, and its return value plays no part here.
        json placed = json::parse(shape);
        (void)config::place_service_token(placed, std::string("pushed-token"));
        EXPECT_EQ(json::parse(slurp(config)), placed);
    }
}

}  // namespace
}  // namespace kestrun::sandbox
