/*
 * Runs the gateway's ensure pass on missing, empty, complete and unusable configurations and
 * checks both the resulting file and the messages in the debug log. The pass fills in what is
 * absent, keeps what is present, replaces a token that cannot be used and removes legacy keys. It
 * returns nothing to its caller, so the file and the log are the only evidence of what it did. The
 * log gathers lines from one pass to the next, which is why tests that run several passes delete
 * its folder before they compare.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "base/ascii.h"
#include "config/ensure.h"
#include "config_fixture.h"
#include "shell/secrets.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

// The order matters too, since JSON arrays are equal only with the same items in the same places.
const std::vector<std::string> kBundled = {"web-search", "web-fetch", "file-edit", "bash", "memory", "todos"};

// Accepts exactly 32 ASCII letters or digits, the form of a generated token. A token set by the
// user need not have it.
bool is_token(const json& v) {
    if (!v.is_string() || v.get<std::string>().size() != 32) return false;
    for (char c : v.get<std::string>()) {
        if (!ascii_is_alnum(c)) return false;
    }
    return true;
}

// Builds the messages expected from one pass, in the order of its steps. A service token switches
// the channel and provider lines; the two lists add the lines that depend on the file, after the
// token step and after the legacy cleanup.
std::vector<std::string> pass_lines(bool with_token, const std::vector<std::string>& between_token_and_skills = {},
                                    const std::vector<std::string>& removals = {}) {
    std::vector<std::string> lines = {
        "[Config] ensure_gateway_config() starting \u2014 all operations use direct file I/O (no subprocess)",
        "[Config] Ensuring gateway.mode...",
        "[Config] Ensuring gateway.auth.token...",
    };
    lines.insert(lines.end(), between_token_and_skills.begin(), between_token_and_skills.end());
    lines.push_back("[Config] Ensuring skills.allowBundled...");
    lines.push_back("[Config] Ensuring gateway.http.endpoints.chatCompletions.enabled...");
    if (with_token) {
        lines.push_back("[Config] Disabling all channel plugins...");
        lines.push_back("[Config] Enabling Kestrun cron delivery channel...");
        lines.push_back("[Config] Setting Kestrun proxy provider with JWT token...");
    } else {
        lines.push_back("[Config] No kestrun_token provided, preserving existing channel/provider config");
    }
    lines.push_back("[Config] Cleaning up legacy config keys...");
    lines.insert(lines.end(), removals.begin(), removals.end());
    lines.push_back("[Config] ensure_gateway_config() completed OK");
    return lines;
}

const std::string kTokenLine = "[Config] Generated new auth token (len=32)";

class EnsureTest : public ConfigTest {};

TEST_F(EnsureTest, MissingOrEmptyFile_GetsTheMinimalConfiguration) {
    for (bool start_empty : {false, true}) {
        SCOPED_TRACE(start_empty ? "empty object" : "no file");
        // The second round must not see the configuration or the log of the first.
        fs::remove_all(state());
        fs::remove_all(panel_temp());
        if (start_empty) write_text(config(), "{}");

        ensure_gateway_config(std::nullopt);

        auto doc = json::parse(slurp(config()));
        ASSERT_TRUE(is_token(doc["gateway"]["auth"]["token"])) << doc.dump();
        // The token is random, so after its form is checked a fixed text takes its place and the
        // whole document can be compared at once.
        doc["gateway"]["auth"]["token"] = "T";
        EXPECT_EQ(doc, (json{{"gateway",
                              {{"auth", {{"token", "T"}}},
                               {"http", {{"endpoints", {{"chatCompletions", {{"enabled", true}}}}}}},
                               {"mode", "local"}}},
                             {"skills", {{"allowBundled", kBundled}}}}));
        EXPECT_EQ(debug_messages(), pass_lines(false, {kTokenLine}));
        EXPECT_EQ(mode(config()), 0600u);
        EXPECT_FALSE(fs::exists(state() / "drumvale.json.bak"));
    }
}

TEST_F(EnsureTest, FullConfiguration_MatchesTheGoldenText) {
    write_text(config(), slurp(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "config/golden/ensure_full_input.json"));
    ensure_gateway_config(std::nullopt);
    // Compares raw text and not parsed values, so indentation and the order of keys are fixed as
    // well.
    EXPECT_EQ(slurp(config()), slurp(fs::path(KESTRUN_TESTS_SOURCE_DIR) / "config/golden/ensure_full_output.json"));
    // No token line is expected here, so the token in the input has to survive.
    EXPECT_EQ(debug_messages(), pass_lines(false, {},
                                           {"[Config] Removed legacy key: gateway.commands",
                                            "[Config] Removed legacy key: gateway.logging"}));

    // A second pass finds nothing to do and writes nothing.
    const auto written = inode(config());
    // The inode would change even if the same text were written again, so this shows that the
    // second pass skips the write altogether.
    ensure_gateway_config(std::nullopt);
    EXPECT_EQ(inode(config()), written);
}

TEST_F(EnsureTest, ExistingValuesAreKeptButAnUnusableTokenIsReplaced) {
    struct Case {
        const char* token;  // JSON of gateway.auth.token
        bool replaced;
    };
    // "abc" is kept although it is far from 32 characters: a string that is not empty is enough.
    // The empty string and the other types are replaced.
    const Case cases[] = {{R"("abc")", false}, {R"("")", true}, {"null", true}, {"5", true}, {"[]", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        fs::remove_all(panel_temp());
        // Doubled braces are literal ones for fmt; the single pair takes the token's JSON. The
        // null mode and the empty list are there to show that a key which is present counts as
        // set, whatever it holds.
        write_text(config(), fmt::format(R"({{"gateway": {{"mode": null, "auth": {{"token": {}}}}},
                                            "skills": {{"allowBundled": []}}}})", c.token));
        ensure_gateway_config(std::nullopt);
        auto doc = json::parse(slurp(config()));
        EXPECT_EQ(doc["gateway"]["mode"], nullptr);
        EXPECT_EQ(doc["skills"]["allowBundled"], json::array());
        if (c.replaced) {
            EXPECT_TRUE(is_token(doc["gateway"]["auth"]["token"])) << doc.dump();
            EXPECT_EQ(debug_messages(), pass_lines(false, {kTokenLine}));
            // The message gives only the token's length, so the text from the file must not be
            // found anywhere in the log.
            EXPECT_EQ(slurp(panel_temp() / "kestrun-gateway-debug.log").find(doc["gateway"]["auth"]["token"].get<std::string>()),
                      std::string::npos)
                << "the token is never logged";
        } else {
            EXPECT_EQ(doc["gateway"]["auth"]["token"], "abc");
            EXPECT_EQ(debug_messages(), pass_lines(false));
        }
    }
}

TEST_F(EnsureTest, UnusableFilesAndMembers_AreLeftAlone) {
    const std::string json5 = "{\n  // comment\n  gateway: {mode: 'x'},\n}";
    write_text(state() / "drumvale.json5", json5);
    ensure_gateway_config(std::nullopt);
    EXPECT_EQ(slurp(state() / "drumvale.json5"), json5);
    // The steps are logged as usual even though none takes effect, and no token is reported as
    // generated.
    EXPECT_EQ(debug_messages(), pass_lines(false));
    // A drumvale.json made beside the other file would be a second configuration, so none may
    // appear.
    EXPECT_FALSE(fs::exists(config()));

    fs::remove(state() / "drumvale.json5");
    fs::remove_all(panel_temp());
    write_text(config(), R"({"gateway": "x"})");
    ensure_gateway_config(std::nullopt);
    // "gateway" is a string and cannot hold members, so it stays as it is, but that does not keep
    // the pass from adding "skills".
    EXPECT_EQ(json::parse(slurp(config())), (json{{"gateway", "x"}, {"skills", {{"allowBundled", kBundled}}}}));
    EXPECT_EQ(debug_messages(), pass_lines(false)) << "no token is made where none can be stored";
}

// The pass writes the service token and takes it nowhere else: its callers took it first
// (the start and the restart: start_with_token_test.cpp), so it is masked once, by them.
TEST_F(EnsureTest, TheServiceTokenIsTakenByTheCallerNotAgainByThePass) {
    const std::string token = "svc-ensure-token-4f2a9c";
    ensure_gateway_config(token);
    EXPECT_NE(slurp(config()).find(token), std::string::npos);
    // Text that comes back unmasked shows that the pass did not register the token.
    EXPECT_EQ(mask_secrets("key " + token), "key " + token);
    // Should the check above fail, the token would still be registered; removing it keeps later
    // tests in this process from seeing it masked.
    unregister_secret(token);
}

// 300 tokens of 32 characters make 9600 draws, about 155 for each of the 62 letters and digits.
// One that never turns up therefore points to a gap in the alphabet and not to chance.
TEST(GatewayToken, ThirtyTwoCharactersCoveringTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> tokens;
    for (int i = 0; i < 300; ++i) {
        auto token = generate_gateway_token();
        ASSERT_TRUE(token) << token.error();
        ASSERT_TRUE(is_token(*token)) << *token;
        seen.insert(token->begin(), token->end());
        tokens.insert(*token);
    }
    EXPECT_EQ(seen.size(), 62u);
    // A set drops duplicates, so a size of 300 means that no token came twice.
    EXPECT_EQ(tokens.size(), 300u);
}

}  // namespace
}  // namespace kestrun::config
