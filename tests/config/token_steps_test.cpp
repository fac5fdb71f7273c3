// The steps a start with the service token runs: the Kestrun channel and the provider
// with the agent and tool defaults, alone and within the whole ensure pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "config/ensure.h"
#include "config/ensure_token_steps.h"
#include "config/panel_channels.h"
#include "config/provider_defaults.h"
#include "config/state_dir.h"
#include "config/time_zone.h"
#include "config_fixture.h"
#include "shell/settings.h"
#include "stderr_lines.h"
#include "token_golden.h"

namespace kestrun::config {
namespace {

using testing::slurp;
using testing::write_text;
using testing::ScopedEnv;
using Lines = std::vector<std::string>;

// Runs the channel step and the provider step on a configuration file in the fixture's state
// folder, then checks the file left behind and the lines printed on standard error. A test lays
// out its input, runs a step through stderr_of where the lines matter, and reads the result back
// with slurp or document(). The fixture pins the time zone and the service base URL for each test,
// so expected texts such as the proxy URL don't depend on the host's environment.
class TokenStepsTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        tz_.emplace("TZ", "Europe/Berlin");
        base_.emplace("KESTRUN_SERVICE_BASE_URL", "https://svc.example");
    }
    void TearDown() override {
        // Ends the overrides before the base teardown; left to the members' destructors, they
        // would outlast it.
        tz_.reset();
        base_.reset();
        ConfigTest::TearDown();
    }

    template <class F>
    Lines stderr_of(F&& step) {
        return testing::stderr_lines_of(std::forward<F>(step));
    }

    // Reads the file anew on each call, so it shows what the last step left. Text that isn't valid
    // JSON throws, which fails the test.
    json document() const { return json::parse(slurp(config())); }

    // Optional because the overrides start in SetUp, after the base fixture's own setup, not when
    // the fixture object is built.
    std::optional<ScopedEnv> tz_;
    std::optional<ScopedEnv> base_;
};

TEST(KestrunProxyUrl, FinalSlashesOfTheBaseAreDropped) {
    for (const char* base : {"https://api.example", "https://api.example/", "https://api.example//"})
        EXPECT_EQ(kestrun_proxy_url(base), "https://api.example/api/v1/proxy/v1") << base;
}

TEST_F(TokenStepsTest, RichConfiguration_MatchesTheGoldenText) {
    testing::lay_out_token_golden_input(state());
    const std::string token = testing::kGoldenServiceToken;

    const auto lines = stderr_of([&] { ensure_gateway_config(token); });

    EXPECT_EQ(testing::with_scratch_placeholder(slurp(config()), root), testing::token_golden_output());
    // Owner-only access, since the configuration carries tokens.
    EXPECT_EQ(mode(config()), 0600u);
    EXPECT_FALSE(fs::exists(config_backup_path(config())));

    // Stops the test here if lines are missing: with fewer than three, size() - 3 would wrap round
    // and index far out of range. Earlier lines are allowed; only the last three are fixed.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "[Gateway] Config saved with channels/plugins cleaned up");
    EXPECT_EQ(lines[lines.size() - 2], "[Gateway] Kestrun channel enabled (targets=2)");
    EXPECT_EQ(lines.back(), "[Gateway] Kestrun provider configured: model=kestrun/auto, baseUrl=https://svc.example/api/v1/proxy/v1");
    const auto debug = debug_messages();
    const Lines token_steps = {"[Config] Disabling all channel plugins...", "[Config] Enabling Kestrun cron delivery channel...",
                               "[Config] Setting Kestrun proxy provider with JWT token..."};
    // The search wants one unbroken run, so the three messages must be adjacent and in this order,
    // with anything before or after them.
    EXPECT_NE(std::ranges::search(debug, token_steps).begin(), debug.end());
    const auto log = slurp(panel_temp() / "kestrun-gateway-debug.log");
    for (const auto& secret : {token, std::string("gateway-token-kept")}) {
        for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(log.find(secret), std::string::npos);
    }
}

TEST_F(TokenStepsTest, MembersOfAnotherKind_StopTheStepWithoutWriting) {
    struct Case {
        const char* input;
        bool channel_written;
        bool provider_written;
    };
    // Each input is given to both steps separately. A `channels` of the wrong kind stops only the
    // channel step, and a wrong `gateway`, `skills`, `messages` or `plugins` only the provider
    // step. An array at the top stops both, while a top-level null is written by both.
    const Case cases[] = {
        {R"({"gateway": "x"})", true, false},
        {R"({"skills": 5})", true, false},
        {R"({"messages": []})", true, false},
        {R"({"plugins": {"entries": "x"}})", true, false},
        {R"({"gateway": {"controlUi": 1}})", true, false},
        {R"({"channels": []})", false, true},
        {R"({"channels": {"kestrun": "on"}})", false, true},
        {"[1, 2]", false, false},
        {"null", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        write_text(config(), c.input);
        auto lines = stderr_of([] { ensure_kestrun_channel("t"); });
        EXPECT_EQ(slurp(config()) != c.input, c.channel_written);
        EXPECT_EQ(lines, c.channel_written ? Lines{"[Gateway] Kestrun channel enabled (targets=0)"} : Lines{});

        // Puts the input back, because the channel step may have rewritten it and the provider
        // step has to start from the same text.
        write_text(config(), c.input);
        lines = stderr_of([] { apply_kestrun_provider_config("t"); });
        EXPECT_EQ(slurp(config()) != c.input, c.provider_written);
        // Counts just the success line, as this step may print others; the channel step's output
        // is compared whole.
        EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.starts_with("[Gateway] Kestrun provider configured"); }),
                  c.provider_written ? 1 : 0);
    }
}

TEST_F(TokenStepsTest, ATopLevelArrayIsLeftByteForByteByTheWholePass) {
    // The spaces inside the brackets matter: parsing and writing the array again would normally
    // change them, so equal text shows the file was not rewritten.
    const std::string text = "[ {\"a\": 1} ]";
    write_text(config(), text);
    ensure_gateway_config("t");
    EXPECT_EQ(slurp(config()), text);
}

TEST_F(TokenStepsTest, AnUnusableEmployeesFileKeepsTheAgentList) {
    struct Case {
        const char* agents;  // the configuration's `agents`
        json expected_list;
    };
    const json main_only = json::array({{{"id", "main"}, {"subagents", {{"allowAgents", {"*"}}}}}});
    const Case cases[] = {
        {R"({"list": [{"id": "main"}, {"id": "helper"}]})", json::parse(R"([{"id": "main"}, {"id": "helper"}])")},
        {R"({"list": "x"})", main_only},
        {"null", main_only},
    };
    // Valid JSON, but an object where the employee list is an array.
    write_text(state() / "employees.json", "{}");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agents);
        // Doubled braces are literal ones to fmt, so "null" becomes {"agents": null}.
        write_text(config(), fmt::format(R"({{"agents": {}}})", c.agents));
        const auto lines = stderr_of([] { apply_kestrun_provider_config("t"); });
        EXPECT_EQ(document()["agents"]["list"], c.expected_list);
        EXPECT_TRUE(document()["agents"].contains("defaults"));
        EXPECT_NE(std::ranges::find_if(lines, [](const auto& l) { return l.starts_with("[Employees] "); }), lines.end());
    }
}

TEST_F(TokenStepsTest, SkillsFolderAbsent_KeepsTheExtraDirs) {
    // No skills folder is created here, unlike in the golden layout. The whole `load` object is
    // compared, so an added member would fail too.
    write_text(config(), R"({"skills": {"load": {"extraDirs": ["/mine"]}}})");
    apply_kestrun_provider_config("t");
    EXPECT_EQ(document()["skills"]["load"], json::parse(R"({"extraDirs": ["/mine"]})"));
}

TEST_F(TokenStepsTest, FailedWriteSaysSoInPlaceOfTheSuccessLines) {
    write_text(config(), "{}");
    // The two bytes of "{}" fit within 10, but a configuration with the channel or provider added
    // doesn't, so each step's write fails and the old text must survive.
    ScopedEnv tiny("KESTRUN_CONFIG_MAX_BYTES", "10");
    for (auto step : {ensure_kestrun_channel, apply_kestrun_provider_config}) {
        const auto lines = stderr_of([&] { step("t"); });
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with("[Gateway] Failed to write config: ")) << lines.back();
        EXPECT_EQ(slurp(config()), "{}");
    }
}

TEST(XbirdPackage, OnlyAnExactVersionIsWritten) {
    struct Case {
        const char* spec;
        bool pinned;
    };
    const Case cases[] = {
        {"xbird-mcp@1.2.3", true},   {"@scope/xbird@0.10.0", true}, {"@scope/xbird@1.0.0-beta.2", true},
        {"xbird-mcp", false},        {"xbird-mcp@latest", false},   {"xbird-mcp@^1.2.3", false},
        {"xbird-mcp@1.2", false},    {"@scope/xbird", false},       {"xbird-mcp@1.2.3 --yes", false},
        {"", false},                 {"xbird-mcp@01.2.3", false},   {"../xbird@1.2.3", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pinned_package(c.spec), c.pinned) << c.spec;
    // The built-in default has to pass as well, or a plain installation would lose the server, as
    // the next test shows for an unpinned name.
    EXPECT_TRUE(is_pinned_package(settings::default_value("ACPX_XBIRD_PACKAGE")));
}

TEST_F(TokenStepsTest, UnpinnedXbirdPackage_LeavesTheServerOut) {
    ScopedEnv unpinned("KESTRUN_ACPX_XBIRD_PACKAGE", "xbird-mcp");
    write_text(config(), "{}");
    const auto lines = stderr_of([] { apply_kestrun_provider_config("t"); });
    // `mcpServers` stays as an empty object and the permission mode is still written; only the
    // server's entry is missing.
    EXPECT_EQ(document()["plugins"]["entries"]["acpx"]["config"],
              json::parse(R"({"permissionMode": "approve-all", "mcpServers": {}})"));
    EXPECT_NE(std::ranges::find_if(lines, [](const auto& l) { return l.starts_with("[Gateway] xbird MCP server left out"); }),
              lines.end());
}

TEST(TimeZone, IanaNameOrUtcWithTheOffsetLine) {
    struct Case {
        int minutes;
        const char* text;
    };
    // Negative and partial hours are the delicate cases: -210 is 3 hours 30 minutes behind, giving
    // "-03:30" with a single sign, and 345 is 5 × 60 + 45.
    for (const Case& c : {Case{480, "+08:00"}, Case{-210, "-03:30"}, Case{0, "+00:00"}, Case{345, "+05:45"}}) {
        EXPECT_EQ(format_utc_offset(c.minutes), c.text);
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(user_timezone({"", "+05:45"}), "UTC");
    EXPECT_EQ(user_timezone({"Asia/Kathmandu", "+05:45"}), "Asia/Kathmandu");
    // One line for two calls: only the empty name falls back to UTC and reports the offset, while
    // a known name prints nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Gateway] Could not detect IANA timezone, using offset: +05:45\n");

    // Shanghai keeps +08:00 all year, so the expected offset doesn't depend on the day the test
    // runs.
    ScopedEnv tz("TZ", "Asia/Shanghai");
    const auto zone = detect_host_zone();
    EXPECT_EQ(zone.iana, "Asia/Shanghai");
    EXPECT_EQ(zone.offset, "+08:00");
}

}  // namespace
}  // namespace kestrun::config
