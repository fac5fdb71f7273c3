// Container creation step by step against the fake docker, and its configuration patch.
#include <gtest/gtest.h>

#include "config/container_dir.h"
#include "gateway/run_mode.h"
#include "sandbox/docker/creation.h"
#include "sandbox/docker_fixture.h"

namespace kestrun::sandbox {
namespace {

namespace fs = std::filesystem;

using testing::slurp;
using testing::write_text;

// Runs create_container against scripted docker answers. Tests start from a setting where creation
// succeeds and then break one thing, so a failure can be traced to that one change.
class CreationTest : public testing::DockerEnv {
protected:
    void SetUp() override {
        DockerEnv::SetUp();
        setenv("KESTRUN_CONTAINER_CREATE_WAIT_MS", "0", 1);
        arrange_healthy();
    }
    // A daemon with the image and the gateway container listed; the mode native.
    void arrange_healthy() {
        // Called again for each case of the failure table, so scripted failures, tokens and
        // configuration from the case before are wiped first. The answers come after the folder is
        // made anew.
        fs::remove_all(scenario());
        fs::remove_all(config_dir());
        fs::create_directories(scenario());
        answer("images", {"3f2a9c1e77b0\n"});
        // One listed container, its fields separated by "|": the first is the id "ab12" that the
        // created record must carry, the second the container's name.
        answer("ps", {"ab12|docker-drumvale-gateway-1|Up 2 seconds|t|127.0.0.1:18800->18789/tcp|drumvale:local\n"});
        write_text(config_dir() / ".panel-run-mode", "native");
    }
    void TearDown() override {
        unsetenv("KESTRUN_CONTAINER_CREATE_WAIT_MS");
        DockerEnv::TearDown();
    }
    fs::path config_dir() const { return home() / ".drumvale"; }
    json config_file() const { return json::parse(slurp(config_dir() / "drumvale.json")); }
    // A mode that cannot be read becomes Sandbox, which no test here expects, so a read failure
    // shows up as a mismatch.
    gateway::RunMode mode() const { return gateway::read_run_mode().value_or(gateway::RunMode::Sandbox); }
    App app;
};

TEST_F(CreationTest, CreatesStartsStoresAndAnswersTheListedRecord) {
    auto created = create_container(app, {18800, false});
    ASSERT_TRUE(created) << created.error();
    const auto token = config::read_container_token("drumvale-gateway");
    ASSERT_TRUE(token);
    // 64 lower-case hex digits, which is 32 bytes written out.
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(created->id, "ab12");
    // The caller gets the same token that was stored, so it can use the record without reading the
    // file again.
    EXPECT_EQ(created->auth_token, token);
    // The mode was "native" before the call, so this shows that creation switched it.
    EXPECT_EQ(mode(), gateway::RunMode::Container);
    EXPECT_TRUE(fs::is_directory(config_dir() / "workspace"));

    // Stays null when no compose-up was recorded, and the comparisons below then fail. If there
    // were several, the last one counts.
    json up;
    for (const auto& c : calls()) {
        if (c["verb"] == "compose-up") up = c;
    }
    EXPECT_EQ(up["args"], json({"compose", "up", "-d", "drumvale-gateway"}));
    EXPECT_EQ(up["cwd"], (config_dir() / "docker").string());
    // The environment is compared as a whole, so a variable too many fails as well as a missing
    // one. The 18800 comes from the request, and the token must be the stored one, or the gateway
    // and the panel would disagree.
    EXPECT_EQ(up["env"], json({{"DRUMVALE_CONFIG_DIR", config_dir().string()},
                               {"DRUMVALE_WORKSPACE_DIR", (config_dir() / "workspace").string()},
                               {"DRUMVALE_GATEWAY_PORT", "18800"},
                               {"DRUMVALE_BRIDGE_PORT", "18790"},
                               {"DRUMVALE_GATEWAY_TOKEN", *token},
                               {"DRUMVALE_IMAGE", "drumvale:local"}}));
    // A second creation makes a new token and replaces the one entry.
    ASSERT_TRUE(create_container(app, {18800, false}));
    EXPECT_NE(config::read_container_token("drumvale-gateway"), token);
    // Still one entry after two creations: the second token took the place of the first instead of
    // being added.
    EXPECT_EQ(json::parse(slurp(config_dir() / ".panel-tokens.json")).size(), 1u);
}

// The table also shows the order of the steps. A refused compose leaves no token, and an
// unwritable token file leaves the mode native, so the token is saved after compose-up and the
// mode switched after that. The two listing failures come last: the container exists by then, so
// the token and the container mode stay although the call reports an error.
TEST_F(CreationTest, EachFailureAndTheRunModeAfterIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Only the start of the message, because parse and write errors go on with details. A
        // failed command gives its error output, a line break and then its standard output: "pull
        // access denied" and "out" become "pull access denied\nout", and "boom" with no output
        // ends in the bare line break.
        std::string error;
        gateway::RunMode mode_after;
        bool token_saved;
    } cases[] = {
        {"docker down", [&] { fail("info"); }, "Docker is not running", gateway::RunMode::Native, false},
        {"no image", [&] { answer("images", {""}); }, "Drumvale Docker image not found. Please build it first.",
         gateway::RunMode::Native, false},
        {"image check fails", [&] { fail("images"); }, "Drumvale Docker image not found. Please build it first.",
         gateway::RunMode::Native, false},
        {"configuration corrupt", [&] { write_text(config_dir() / "drumvale.json", "{"); },
         "Failed to parse config: ", gateway::RunMode::Native, false},
        {"compose refuses", [&] { answer("compose-up", {"out", 1, "pull access denied"}); },
         "Command failed: pull access denied\nout", gateway::RunMode::Native, false},
        {"token file unwritable", [&] { fs::create_directories(config_dir() / ".panel-tokens.json"); },
         "Failed to write tokens: ", gateway::RunMode::Native, false},
        {"not listed", [&] { answer("ps", {"cd|drumvale-other|Up 1 second|t||i\n"}); },
         "Container created but not found in list", gateway::RunMode::Container, true},
        {"listing fails", [&] { answer("ps", {"", 1, "boom"}); }, "Command failed: boom\n", gateway::RunMode::Container,
         true},
    };
    for (const auto& c : cases) {
        arrange_healthy();
        c.arrange();
        auto created = create_container(app, {18789, true});
        // Stops the test here, since error() may not be called on a result that holds a value.
        ASSERT_FALSE(created) << c.name;
        EXPECT_TRUE(created.error().starts_with(c.error)) << c.name << ": " << created.error();
        EXPECT_EQ(mode(), c.mode_after) << c.name;
        EXPECT_EQ(config::read_container_token("drumvale-gateway").has_value(), c.token_saved) << c.name;
    }
}

TEST_F(CreationTest, DockerDownRunsNoMoreThanTheProbes) {
    fail("info");
    EXPECT_EQ(create_container(app, {18789, true}).error(), "Docker is not running");
    // The exact list, in order: the two version probes run before "info", and nothing follows the
    // failed one.
    EXPECT_EQ(verbs(), (std::vector<std::string>{"version", "compose-version", "info"}));
    // No compose folder either, so a stopped daemon leaves no files from this step behind.
    EXPECT_FALSE(fs::exists(config_dir() / "docker"));
}

// The patch fills in what is missing and keeps what is there. With true it turns the browser on in
// two places, under agents and under tools; with false it adds neither.
TEST_F(CreationTest, PatchAloneAndOverAnExistingFile) {
    const auto dir = root / "cfg";
    fs::create_directories(dir);
    ASSERT_TRUE(write_container_gateway_config(dir, true));
    EXPECT_EQ(json::parse(slurp(dir / "drumvale.json")),
              json::parse(R"({"agents":{"defaults":{"sandbox":{"browser":{"enabled":true}}}},
                "gateway":{"http":{"endpoints":{"chatCompletions":{"enabled":true}}}},
                "skills":{"allowBundled":["web-search","web-fetch","file-edit","bash","memory","todos","browser","multi-platform-promoter"]},
                "tools":{"browser":{"enabled":true}}})"));

    // Three things must survive: the shorter allowBundled list, which the default list must not
    // replace, the browser switch, which false does not turn off, and the unrelated key "keep".
    write_text(dir / "drumvale.json", R"({"skills":{"allowBundled":["bash"]},"tools":{"browser":{"enabled":true}},"keep":1})");
    ASSERT_TRUE(write_container_gateway_config(dir, false));
    EXPECT_EQ(json::parse(slurp(dir / "drumvale.json")),
              json::parse(R"({"gateway":{"http":{"endpoints":{"chatCompletions":{"enabled":true}}}},
                "skills":{"allowBundled":["bash"]},"tools":{"browser":{"enabled":true}},"keep":1})"));
    // Read and write for the owner alone, although write_text had made the file with default
    // permissions. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(dir / "drumvale.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // "{" is not JSON at all, while "[]" is valid JSON but not an object. Both give the same
    // error, and the file must keep its content, so that a user can still repair it.
    for (const char* bad : {"{", "[]"}) {
        write_text(dir / "drumvale.json", bad);
        EXPECT_TRUE(write_container_gateway_config(dir, false).error().starts_with("Failed to parse config: ")) << bad;
        EXPECT_EQ(slurp(dir / "drumvale.json"), bad);
    }
}

// The good value also shows what is tolerated: null for memory_limit and browser_port, a fraction
// for cpu_limit, and the unknown key "extra".
TEST(ContainerConfigShape, RequiredFieldsAndTypes) {
    const json good = json::parse(R"({"name":"g","port":18789,"volumes":[{"host_path":"/a","container_path":"/b","read_only":true}],
        "env_vars":{"A":"1"},"auto_start":true,"enable_browser":false,"memory_limit":null,"cpu_limit":1.5,"browser_port":null,"extra":1})");
    EXPECT_TRUE(check_container_config(good));
    EXPECT_EQ(read_container_config(good).port, 18789);
    // Each change breaks one field. A u16 ends at 65535, so 70000 and -1 have the right type but
    // an invalid value, while the string "1" is already the wrong type.
    struct Case {
        const char* change;  // a JSON merge patch on the good value
        const char* error;
    } cases[] = {
        {R"({"volumes":{"a":1}})", "invalid type: map, expected a sequence"},
        {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port":"1"})", "invalid type: string \"1\", expected u16"},
        {R"({"enable_browser":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"env_vars":{"A":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"volumes":[{"host_path":"/a","container_path":"/b"}]})", "missing field `read_only`"},
        {R"({"browser_port":-1})", "invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        json value = good;
        // A merge patch joins objects key by key but replaces arrays whole: {"env_vars":{"A":1}}
        // changes only A, while a new "volumes" takes the place of the old list. The copy keeps
        // the good value intact for the next case.
        value.merge_patch(json::parse(c.change));
        auto checked = check_container_config(value);
        ASSERT_FALSE(checked) << c.change;
        EXPECT_EQ(checked.error(), c.error) << c.change;
    }
    json missing = good;
    // Erased outright, because a missing field has its own message, different from one of the
    // wrong type.
    missing.erase("env_vars");
    EXPECT_EQ(check_container_config(missing).error(), "missing field `env_vars`");
}

}  // namespace
}  // namespace kestrun::sandbox
