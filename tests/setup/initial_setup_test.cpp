/*
 * Follows the first-run set-up from the options the front end sends to the finished config file.
 * parse_setup_options turns JSON into SetupOptions, and run_initial_setup walks the chosen stages
 * in a fixed order, sends progress events and stops at the first error. The stages that install
 * are passed in as functions, so the tests replace them with recorders, while the config stage
 * really writes into the fixture's home. The wizard flag is kept in that same file and is checked
 * last.
 */
#include <gtest/gtest.h>

#include <regex>

#include "install/setup_fixture.h"
#include "setup/initial_setup.h"

namespace kestrun::setup {
namespace {

using namespace install;  // the installers and the fixture the set-up road is built on

using testing::Seen;
using testing::slurp;
using testing::write_text;

class InitialSetupTest : public testing::SetupEnv {
protected:
    fs::path config_file() const { return home() / ".drumvale/drumvale.json"; }
    // Reads the file anew on each call, so a test sees what was written last.
    json config() const { return json::parse(slurp(config_file())); }
    std::vector<Seen> setup_events() const { return testing::progress_events(*events, "setup-progress"); }

    // Stand-ins for the stages that install; each records its call, one may fail.
    SetupStages recorded(const std::string& failing = "") {
        SetupStages stages;
        // Captures the name by value, because the stages are called after recorded() has returned
        // and its parameter is gone. The call is noted before the failure is decided, so a failing
        // stage shows up in calls too.
        auto stage = [this, failing](const std::string& name) -> Status {
            calls.push_back(name);
            if (name == failing) return fail(name + " broke");
            return {};
        };
        // Notes the mode along with the stage, for example "mode native", so a test can see which
        // one was passed on.
        stages.write_run_mode = [stage](gateway::RunMode mode) {
            return stage(std::string("mode ") + std::string(gateway::run_mode_text(mode)));
        };
        stages.install_nodejs = [stage](const App&) { return stage("node"); };
        stages.install_drumvale = [stage](const App&) { return stage("drumvale"); };
        stages.install_daemon = [stage] { return stage("daemon"); };
        return stages;
    }

    // Filled in call order and not cleared between runs, so tests that compare it run the set-up
    // once.
    std::vector<std::string> calls;
};

TEST(SetupOptionsTest, ReadsTheObjectOrTheSevenElementArray) {
    struct Case {
        const char* input;
        const char* error;  // nullptr: accepted
    };
    // The object may leave out provider, key and run mode, but not channels. The array goes by
    // position and needs all seven elements, with null for an absent value: six are refused even
    // though the missing one is the optional run mode.
    const Case cases[] = {
        {R"({"install_node":true,"install_drumvale":false,"install_daemon":true,"ai_provider":"openai",
             "api_key":"k","channels":["slack"],"run_mode":"container"})", nullptr},
        {R"([true,false,true,"openai","k",["slack"],"container"])", nullptr},
        {R"({"install_node":false,"install_drumvale":false,"install_daemon":false,"channels":[]})", nullptr},
        {R"({"install_node":false,"install_drumvale":false,"install_daemon":false})", "missing field `channels`"},
        {R"([true,false,true,"openai","k",["slack"]])", "invalid length 6, expected struct SetupOptions with 7 elements"},
        {R"({"install_node":"yes","install_drumvale":false,"install_daemon":false,"channels":[]})",
         R"(invalid type: string "yes", expected a boolean)"},
        {R"([false,false,false,null,null,[],"cloud"])",
         "unknown variant `cloud`, expected one of `native`, `container`, `sandbox`"},
        {R"("options")", R"(invalid type: string "options", expected struct SetupOptions)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto parsed = parse_setup_options(json::parse(c.input));
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
            // A refused input has no options to look at.
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error();
        // Only the two full rows set install_node, so it tells them apart from the accepted row
        // that leaves the optional members out.
        if (parsed->install_node) {  // the two full forms read the same
            EXPECT_FALSE(parsed->install_drumvale);
            EXPECT_TRUE(parsed->install_daemon);
            EXPECT_EQ(parsed->ai_provider, "openai");
            EXPECT_EQ(parsed->api_key, "k");
            EXPECT_EQ(parsed->channels, std::vector<std::string>{"slack"});
            EXPECT_EQ(parsed->run_mode, gateway::RunMode::Container);
        } else {
            EXPECT_EQ(parsed->ai_provider, std::nullopt);
            EXPECT_EQ(parsed->run_mode, std::nullopt);
        }
    }
}

TEST_F(InitialSetupTest, AllOff_SendsOnlyTheFinalEvent) {
    // Default options carry neither provider nor key, so the config stage is skipped as well and
    // no file appears.
    ASSERT_TRUE(run_initial_setup(app(), SetupOptions{}, recorded()));
    EXPECT_EQ(setup_events(), (std::vector<Seen>{{"complete", 100, "Setup complete!"}}));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fs::exists(config_file()));
    const auto texts = events->texts();
    // Compares the raw text, which also fixes the order of the members and shows that error is
    // sent as null rather than left out.
    EXPECT_EQ(texts.back().second,
              R"({"step":"complete","progress":100,"message":"Setup complete!","completed":true,"error":null})");
}

TEST_F(InitialSetupTest, EveryStage_RunsInOrderWithItsEvents) {
    // The values go by position: node, drumvale, daemon, provider, key, channels, run mode. The
    // run mode comes last here but is the first stage to run.
    SetupOptions options{true, true, true, "openai", "sk-test", {}, gateway::RunMode::Native};
    ASSERT_TRUE(run_initial_setup(app(), options, recorded()));
    EXPECT_EQ(calls, (std::vector<std::string>{"mode native", "node", "drumvale", "daemon"}));
    EXPECT_EQ(setup_events(), (std::vector<Seen>{
                                  {"mode", 5, "Setting run mode..."},
                                  {"mode", 10, "Run mode configured"},
                                  {"node", 10, "Installing Node.js..."},
                                  {"node", 30, "Node.js installed"},
                                  {"drumvale", 40, "Installing drumvale..."},
                                  {"drumvale", 60, "Drumvale installed"},
                                  {"config", 70, "Configuring AI provider..."},
                                  {"config", 80, "AI provider configured"},
                                  {"daemon", 85, "Installing background service..."},
                                  {"daemon", 95, "Background service installed"},
                                  {"complete", 100, "Setup complete!"},
                              }));
    // Opening events are not completed, closing ones are.
    const auto all = events->events();
    // The eleven events have indexes 0 to 10. Odd ones close a stage; index 10 is even but is the
    // final event, which the second condition lets through.
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].second["completed"], i % 2 == 1 || i + 1 == all.size());
}

TEST_F(InitialSetupTest, FailingStage_EndsTheCallAndLeavesEarlierStagesDone) {
    // Node comes before the failing stage and the config after it, so both sides of the break can
    // be checked.
    SetupOptions options{true, true, false, "openai", "sk-test", {}, gateway::RunMode::Sandbox};
    auto done = run_initial_setup(app(), options, recorded("drumvale"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "drumvale broke");
    EXPECT_EQ(calls, (std::vector<std::string>{"mode sandbox", "node", "drumvale"}));
    // The opening event stays the last one: no closing event, no error event and no "complete"
    // follow.
    EXPECT_EQ(setup_events().back(), (Seen{"drumvale", 40, "Installing drumvale..."}));
    EXPECT_FALSE(fs::exists(config_file()));  // the config stage never ran
}

TEST_F(InitialSetupTest, ProviderTable_PutsTheKeyOnlyIntoItsVendorsVariable) {
    struct Case {
        std::optional<std::string> provider;
        std::optional<std::string> key;
        json expected;  // the file afterwards; null: refused, nothing written
    };
    // The vendor is matched without regard to case, but the name is stored as given: "OpenAI"
    // fills OPENAI_API_KEY and keeps its spelling. A key without a provider goes to the Anthropic
    // variable and leaves "models" out. An unknown provider is accepted only without a key, since
    // there is no variable to put one in.
    const Case cases[] = {
        {"openai", "k1", {{"env", {{"OPENAI_API_KEY", "k1"}}}, {"models", {{"default", {{"provider", "openai"}}}}}}},
        {"OpenAI", "k2", {{"env", {{"OPENAI_API_KEY", "k2"}}}, {"models", {{"default", {{"provider", "OpenAI"}}}}}}},
        {"GOOGLE", "k3", {{"env", {{"GOOGLE_API_KEY", "k3"}}}, {"models", {{"default", {{"provider", "GOOGLE"}}}}}}},
        {"anthropic", "k4",
         {{"env", {{"ANTHROPIC_API_KEY", "k4"}}}, {"models", {{"default", {{"provider", "anthropic"}}}}}}},
        {std::nullopt, "k5", {{"env", {{"ANTHROPIC_API_KEY", "k5"}}}}},
        {"mistral", std::nullopt, {{"models", {{"default", {{"provider", "mistral"}}}}}}},
        {"mistral", "k6", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.value_or("(none)"));
        // The config stage keeps what it finds in the file. Without this reset the OpenAI key of
        // the second row would still be there beside the Google key of the third.
        fs::remove_all(home() / ".drumvale");
        events = std::make_shared<RecordingEmitter>();
        SetupOptions options;
        options.ai_provider = c.provider;
        options.api_key = c.key;
        auto done = run_initial_setup(app(), options, recorded());
        if (c.expected.is_null()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), "Unsupported AI provider: mistral");
            // The refusal comes before the first event, so the progress display never starts.
            EXPECT_TRUE(events->events().empty());
            EXPECT_FALSE(fs::exists(config_file()));
            continue;
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(config(), c.expected);
        // The config stage's opening and closing events, then the final one.
        EXPECT_EQ(setup_events().size(), 3u);
    }
}

TEST_F(InitialSetupTest, ConfigStage_ReplacesDefaultKeepsOtherMembersAndStaysOwnerOnly) {
    // "default" is replaced as a whole, so its "model" goes, while its neighbour "keep" stays. An
    // "env" that is not an object is kept as it stands.
    write_text(config_file(), R"({"models": {"default": {"provider": "x", "model": "m"}, "keep": 1}, "env": "text"})");
    SetupOptions options;
    options.ai_provider = "google";
    options.api_key = "secret-key";
    ASSERT_TRUE(run_initial_setup(app(), options, recorded()));
    EXPECT_EQ(config(), json::parse(R"({"models": {"default": {"provider": "google"}, "keep": 1}, "env": "text"})"));
    // The backup written beside the config is held to the same permissions as the config itself.
    for (const auto& file : {config_file(), home() / ".drumvale/drumvale.json.bak"}) {
        SCOPED_TRACE(file.string());
        ASSERT_TRUE(fs::exists(file));
        // The mask drops special bits such as setuid, so exactly read and write for the owner
        // (0600) must remain.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The key belongs in no event, because events leave this code for whoever listens.
    for (const auto& [name, payload] : events->texts()) EXPECT_EQ(payload.find("secret-key"), std::string::npos);
}

TEST_F(InitialSetupTest, ConfigStage_UnreadableConfigEndsTheCallUnwritten) {
    write_text(config_file(), "{not json");
    SetupOptions options;
    // A key alone is enough to start the config stage.
    options.api_key = "k";
    auto done = run_initial_setup(app(), options, recorded());
    ASSERT_FALSE(done);
    // The parser's own detail follows this prefix, so only the start is compared.
    EXPECT_TRUE(done.error().starts_with("Failed to parse config: ")) << done.error();
    // The old text has to survive unchanged, so the parse must come before any write.
    EXPECT_EQ(slurp(config_file()), "{not json");
    EXPECT_EQ(setup_events().back(), (Seen{"config", 70, "Configuring AI provider..."}));
}

TEST_F(InitialSetupTest, WizardFlag_CountsOnlyABooleanAndIsReplacedWhole) {
    struct Case {
        const char* file;  // nullptr: no file
        bool completed;
    };
    // Only the boolean true counts. The string "true", a "wizard" that is not an object, a broken
    // file and a missing one all read as not completed, without an error.
    const Case cases[] = {
        {nullptr, false},
        {R"({"wizard": {"completed": true}})", true},
        {R"({"wizard": {"completed": false}})", false},
        {R"({"wizard": {"completed": "true"}})", false},
        {R"({"wizard": true})", false},
        {"{broken", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        fs::remove_all(home() / ".drumvale");
        if (c.file) write_text(config_file(), c.file);
        EXPECT_EQ(is_wizard_completed(), c.completed);
    }

    write_text(config_file(), R"({"wizard": {"completed": false, "step": 3}, "other": 1})");
    ASSERT_TRUE(mark_wizard_completed());
    const auto written = config();
    EXPECT_EQ(written["other"], 1);
    // Two members are left, completed and completedAt: the earlier "step" went when the object was
    // replaced, while "other" outside it stays.
    EXPECT_EQ(written["wizard"].size(), 2u);
    EXPECT_EQ(written["wizard"]["completed"], true);
    const std::string at = written["wizard"]["completedAt"];
    // The time must be in UTC, written as +00:00 and not as Z; fractions of a second are optional.
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)"))) << at;
    EXPECT_TRUE(is_wizard_completed());

    write_text(config_file(), "{broken");
    // Reading treats a broken file as not completed, but marking has to fail: writing a fresh
    // object here would wipe out what the user could still repair.
    EXPECT_FALSE(mark_wizard_completed());
    EXPECT_EQ(slurp(config_file()), "{broken");
}

}  // namespace
}  // namespace kestrun::setup
