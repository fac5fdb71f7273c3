/*
 * Checks where skill lists come from and how skills are switched on or off. skills_from_config and
 * parse_skills_list are tested on literal JSON, one for the configuration and one for the
 * gateway's own listing; list_skills_live prefers the listing and falls back to the configuration.
 * The SkillsTest cases steer the gateway's command line with scenario and read its recorded
 * arguments with cli_runs. install_gateway must run before any step that expects gateway output,
 * because the steps before it test the answers given without a gateway.
 */
#include <gtest/gtest.h>

#include "channels_fixture.h"
#include "config/channels/skills.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;

// name:enabled:bundled for each skill, joined by blanks.
std::string brief(const std::vector<SkillInfo>& skills) {
    std::string out;
    for (const auto& s : skills) {
        if (!out.empty()) out += ' ';
        out += s.name + (s.enabled ? ":on" : ":off") + (s.bundled ? ":b" : "");
    }
    return out;
}

TEST(SkillsFromConfig, EntriesFirstThenTheBuiltInSkillsByTheAllowList) {
    // The built-in skills in their fixed order. This is also the answer when the allow list is
    // missing or holds no text, as with [1,2], so a mistyped list does not switch everything off.
    const std::string all_on =
        "web-search:on:b web-fetch:on:b file-edit:on:b bash:on:b computer-use:on:b memory:on:b todos:on:b "
        "calendar:on:b email:on:b";
    // In the last case the entries come first: bash is off and loses its bundled mark, and it is
    // not repeated among the built-in skills. The mistyped "pdf" and "zed" entries count as
    // enabled. Of the remaining built-in skills only email is on, being the only one allowed.
    struct Case {
        const char* config;
        std::string expected;
    } cases[] = {
        {"{}", all_on},
        {"[1]", all_on},
        {R"({"skills":{"allowBundled":[1,2]}})", all_on},
        {R"({"skills":{"allowBundled":["web-search","web-fetch","file-edit","bash","memory","todos"]}})",
         "web-search:on:b web-fetch:on:b file-edit:on:b bash:on:b computer-use:off:b memory:on:b todos:on:b "
         "calendar:off:b email:off:b"},
        {R"({"skills":{"allowBundled":["email"],"entries":{"bash":{"enabled":false},"pdf":"x","zed":{"enabled":1}}}})",
         "bash:off pdf:on zed:on web-search:off:b web-fetch:off:b file-edit:off:b computer-use:off:b memory:off:b "
         "todos:off:b calendar:off:b email:on:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(brief(skills_from_config(json::parse(c.config))), c.expected) << c.config;

    const auto entry = skills_from_config(json::parse(R"({"skills":{"entries":{"pdf":{"path":"/s/pdf"},"x":"y"}}})"));
    // Comparing the dumped text fixes the member order and shows that absent values are written as
    // null, not left out.
    EXPECT_EQ(ordered_json(entry[0]).dump(),
              R"({"name":"pdf","description":null,"enabled":true,"bundled":false,"has_dependencies":false,)"
              R"("dependencies_installed":true,"path":"/s/pdf","version":null})");
    // An entry that is not an object is still listed, only without details.
    EXPECT_EQ(entry[1].path, std::nullopt);
}

TEST(ParseSkillsList, DefaultsForMissingOrMistypedMembers) {
    // Of five elements two survive: those without a name, with a numeric name or not an object are
    // dropped. For "b" the mistyped enabled and description fall back to true and null.
    auto parsed = parse_skills_list(R"([{"name":"a","description":"A","enabled":false,"bundled":true,
        "hasDependencies":true,"dependenciesInstalled":false,"path":"/p","version":"1"},
        {"name":"b","enabled":"no","description":3}, {"description":"no name"}, 7, {"name":5}])");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(ordered_json(*parsed).dump(),
              R"([{"name":"a","description":"A","enabled":false,"bundled":true,"has_dependencies":true,)"
              R"("dependencies_installed":false,"path":"/p","version":"1"},)"
              R"({"name":"b","description":null,"enabled":true,"bundled":false,"has_dependencies":false,)"
              R"("dependencies_installed":true,"path":null,"version":null}])");
    // Valid JSON that is not an array gives an empty list, while text that does not parse is an
    // error, even when a warning merely precedes the array.
    EXPECT_TRUE(parse_skills_list(R"({"skills":[]})")->empty());
    EXPECT_TRUE(parse_skills_list("npm warn\n[]").error().starts_with("Failed to parse skills: "));
}

class SkillsTest : public ChannelsTest {
protected:
    const App app;
};

TEST_F(SkillsTest, LiveListAndItsFallBack) {
    write_text(config(), R"({"skills":{"entries":{"mine":{}}}})");
    // Entries precede the built-in skills, so "mine" in front proves that the list came from the
    // configuration.
    EXPECT_EQ(list_skills_live(app)->front().name, "mine");  // no gateway
    install_gateway();
    auto live = list_skills_live(app);
    ASSERT_TRUE(live);
    EXPECT_EQ(brief(*live), "web-search:on:b bash:on:b pdf-tools:off");
    EXPECT_EQ(cli_runs().back(), json({"skills", "list", "--json"}));
    // Unparsable output, a failing exit code and a hang all lead back to the configuration. The
    // limit is cut to half a second before the hang so that the test does not wait long.
    for (const json& switches : {json{{"CLI_STDOUT_SKILLS_LIST", "warn\n[]"}}, json{{"CLI_EXIT_SKILLS_LIST", 1}},
                                 json{{"CLI_HANG_SKILLS_LIST", 1}}}) {
        if (switches.contains("CLI_HANG_SKILLS_LIST")) set_gateway_cli_limits({.listing_seconds = 0.5});
        scenario(switches);
        EXPECT_EQ(list_skills_live(app)->front().name, "mine") << switches;
    }
}

TEST_F(SkillsTest, DependenciesFromTheGateway) {
    // The name is checked before the gateway is looked for, so a bad one is an error even with
    // none installed.
    EXPECT_EQ(get_skill_dependencies(app, "a b").error(), "Skill name contains invalid characters");
    EXPECT_TRUE(get_skill_dependencies(app, "pdf")->empty());  // no gateway
    install_gateway();
    auto deps = get_skill_dependencies(app, "pdf-tools");
    ASSERT_TRUE(deps) << deps.error();
    EXPECT_EQ(cli_runs().back(), json({"skills", "info", "pdf-tools", "--json"}));
    EXPECT_EQ(ordered_json(*deps).dump(),
              R"([{"name":"ripgrep","required":true,"installed":true,"version":"14.1.0"},)"
              R"({"name":"jq","required":false,"installed":false,"version":null}])");

    // Only the element with a name is kept; required defaults to true and installed to false.
    scenario({{"CLI_STDOUT_SKILLS_INFO", R"({"dependencies":[{"name":"x"},{"version":"1"},"y"]})"}});
    EXPECT_EQ(ordered_json(*get_skill_dependencies(app, "s")).dump(),
              R"([{"name":"x","required":true,"installed":false,"version":null}])");
    scenario({{"CLI_STDOUT_SKILLS_INFO", "oops"}});
    EXPECT_TRUE(get_skill_dependencies(app, "s").error().starts_with("Failed to parse skill info: "));
    // Here a failed or hanging command counts as success with no dependencies, unlike the
    // unparsable output above.
    for (const json& switches : {json{{"CLI_EXIT_SKILLS_INFO", 1}}, json{{"CLI_HANG_SKILLS_INFO", 1}}}) {
        if (switches.contains("CLI_HANG_SKILLS_INFO")) set_gateway_cli_limits({.listing_seconds = 0.5});
        scenario(switches);
        auto none = get_skill_dependencies(app, "s");
        ASSERT_TRUE(none) << switches;
        EXPECT_TRUE(none->empty());
    }
}

TEST_F(SkillsTest, InstallDependenciesOutcomes) {
    EXPECT_EQ(install_skill_deps(app, std::string(129, 'x')).error(), "Invalid skill name");
    // PATH belongs to the whole process, so it is saved and put back once the missing program has
    // been tested.
    const std::string path = platform::env("PATH").value_or("");
    setenv("PATH", (root / "empty-bin").c_str(), 1);
    EXPECT_EQ(install_skill_deps(app, "s").error(), "Failed to run command: No such file or directory (os error 2)");
    setenv("PATH", path.c_str(), 1);
    install_gateway();
    EXPECT_EQ(*install_skill_deps(app, "s"), "Dependencies installed successfully");
    EXPECT_EQ(cli_runs().back(), json({"skills", "install-deps", "s"}));
    scenario({{"CLI_EXIT_SKILLS_INSTALL_DEPS", 1}, {"CLI_STDERR_SKILLS_INSTALL_DEPS", "npm ERR! 404"}});
    EXPECT_EQ(install_skill_deps(app, "s").error(), "Failed to install dependencies: npm ERR! 404");
    // The message gives whole seconds with the fraction cut off: 1.5 becomes "1s". The hanging
    // command also has a child process, which must be dead after the timeout as well.
    set_gateway_cli_limits({.install_deps_seconds = 1.5});
    scenario({{"CLI_HANG_SKILLS_INSTALL_DEPS", "child"}});
    EXPECT_EQ(install_skill_deps(app, "s").error(), "Command timed out after 1s");
    for (const auto& child : records("child")) EXPECT_TRUE(testing::wait_dead(child["childPid"].get<pid_t>()));
}

TEST_F(SkillsTest, InfoAndTheTwoSetters) {
    EXPECT_EQ(get_skill_info("email")->bundled, true);
    EXPECT_EQ(get_skill_info("Email").error(), "Skill not found: Email");

    ASSERT_TRUE(set_skill_enabled("pdf", false));
    // Missing objects are created on the way down to enabled.
    EXPECT_EQ(slurp(config()), "{\n  \"skills\": {\n    \"entries\": {\n      \"pdf\": {\n        \"enabled\": false\n"
                               "      }\n    }\n  }\n}");
    // An existing entry keeps its other members, here path, while the text "junk" is replaced by a
    // new object.
    write_text(config(), R"({"skills":{"entries":{"pdf":{"path":"/p","enabled":false},"x":"junk"}}})");
    ASSERT_TRUE(set_skill_enabled("pdf", true));
    ASSERT_TRUE(set_skill_enabled("x", false));
    EXPECT_EQ(json::parse(slurp(config()))["skills"]["entries"],
              json::parse(R"({"pdf":{"path":"/p","enabled":true},"x":{"enabled":false}})"));
    EXPECT_EQ(get_skill_info("pdf")->path, "/p");

    // The list is stored as given, duplicates and order included.
    ASSERT_TRUE(set_bundled_skills_allowlist({"bash", "bash", "email"}));
    EXPECT_EQ(json::parse(slurp(config()))["skills"]["allowBundled"], json({"bash", "bash", "email"}));

    // Not objects: written back unchanged.
    for (const char* odd : {R"({"skills":[1]})", "[1]", R"({"skills":{"entries":5}})"}) {
        // The call succeeds although it can set nothing. Values are compared after parsing, so the
        // formatting may differ.
        write_text(config(), odd);
        ASSERT_TRUE(set_skill_enabled("pdf", true)) << odd;
        EXPECT_EQ(json::parse(slurp(config())), json::parse(odd));
    }
    write_text(config(), "{");
    EXPECT_TRUE(set_bundled_skills_allowlist({}).error().starts_with("Failed to parse config: "));
}

}  // namespace
}  // namespace kestrun::config
