/*
 * Checks how settings are read: an environment variable named KESTRUN_ plus the setting's name
 * overrides the compiled default, and a numeric override counts only if its whole text is a valid
 * number in range. The caller chooses through IfZero whether a zero is kept or replaced by the
 * default. Names outside the table read as absent, while a listed text setting read as a number
 * aborts. The environment is shared by the whole process, so the tests that set variables must
 * clear them again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/logs.h"
#include "shell/settings.h"
#include "support/test_env.h"

namespace kestrun {
namespace {

using std::chrono::milliseconds;
using settings::IfZero;

// No sign, blank, unit, fraction or exponent is accepted, but leading zeros are. The largest
// 64-bit value parses, and one more gives nothing instead of wrapping round to 0.
TEST(SettingNumbers, OnlyWholeDecimalTextsAreNumbers) {
    struct Case {
        std::string_view text;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"0", 0},
        {"250", 250},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5ms", std::nullopt},
        {"1.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(settings::parse_number(c.text), c.expected) << '"' << c.text << '"';
}

class SettingOverrides : public testing::ScratchEnv {
protected:
    // Clears the overrides even when a test stops early, since one left behind would change what
    // later tests in this process read.
    void TearDown() override {
        unsetenv("KESTRUN_NETWORK_PROBE_TIMEOUT_MS");
        unsetenv("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES");
        ScratchEnv::TearDown();
    }
    // Nothing and an empty text are different states of the environment: the first removes the
    // variable, the second sets it to an empty value. Both must lead to the default.
    static void set(const char* variable, const std::optional<std::string>& value) {
        if (value) setenv(variable, value->c_str(), 1);
        else unsetenv(variable);
    }
};

// A malformed override reads as the compiled default, never as a part of its text.
TEST_F(SettingOverrides, MalformedOverridesReadAsTheCompiledDefault) {
    // 3000 is the compiled default of this setting, so it marks the rows where the override was
    // not used. The last two rows sit at the limit of a signed 64-bit count: 9223372036854775808
    // still parses as an unsigned number but does not fit the duration, so it is dropped rather
    // than turned negative.
    struct Case {
        std::optional<std::string> value;  // nothing: unset
        IfZero zero;
        int64_t expected;
    } cases[] = {
        {std::nullopt, IfZero::Keep, 3000},
        {"", IfZero::Keep, 3000},  // empty counts as unset
        {"250", IfZero::Keep, 250},
        {"0", IfZero::Keep, 0},
        {"0", IfZero::UseDefault, 3000},
        {"1", IfZero::UseDefault, 1},
        {"-5", IfZero::Keep, 3000},
        {"+5", IfZero::Keep, 3000},
        {" 300", IfZero::Keep, 3000},
        {"300ms", IfZero::Keep, 3000},
        {"1.5", IfZero::Keep, 3000},
        {"9223372036854775807", IfZero::Keep, INT64_MAX},
        {"9223372036854775808", IfZero::Keep, 3000},  // beyond the duration's range
    };
    for (const auto& c : cases) {
        set("KESTRUN_NETWORK_PROBE_TIMEOUT_MS", c.value);
        EXPECT_EQ(settings::milliseconds("NETWORK_PROBE_TIMEOUT_MS", c.zero), milliseconds(c.expected))
            << (c.value ? '"' + *c.value + '"' : "unset") << (c.zero == IfZero::UseDefault ? " (zero: default)" : "");
    }
}

// Unlike durations, plain numbers may use all 64 bits, so the largest unsigned value is kept and
// only the next one falls back to 100000.
TEST_F(SettingOverrides, NumbersSpanTheWholeUnsignedRange) {
    struct Case {
        std::optional<std::string> value;
        IfZero zero;
        uint64_t expected;
    } cases[] = {
        {std::nullopt, IfZero::UseDefault, 100000},
        {"42", IfZero::UseDefault, 42},
        {"0", IfZero::Keep, 0},
        {"0", IfZero::UseDefault, 100000},
        {"18446744073709551615", IfZero::Keep, UINT64_MAX},
        {"18446744073709551616", IfZero::Keep, 100000},
        {"12k", IfZero::Keep, 100000},
    };
    for (const auto& c : cases) {
        set("KESTRUN_MEMORY_RESTORE_MAX_ENTRIES", c.value);
        EXPECT_EQ(settings::number("MEMORY_RESTORE_MAX_ENTRIES", c.zero), c.expected)
            << (c.value ? '"' + *c.value + '"' : "unset");
    }
}

TEST(SettingDefaults, EveryNumericSettingHasAUsableDefault) {
    for (auto name : {"MEMORY_DOWNLOAD_MAX_BYTES", "MEMORY_RESTORE_MAX_BYTES", "MEMORY_RESTORE_MAX_ENTRIES",
                      "NODE_DOWNLOAD_LOW_SPEED_BYTES"}) {
        // The right side is an optional, so the check also fails when a default text does not
        // parse. Nothing is overridden here: these names must be unset in the environment for the
        // defaults to be seen.
        EXPECT_EQ(settings::number(name, IfZero::UseDefault), settings::parse_number(settings::default_value(name)))
            << name;
    }
    for (auto name : {"CLOSE_FALLBACK_MS", "NODE_DOWNLOAD_CONNECT_TIMEOUT_MS", "NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS",
                      "NETWORK_PROBE_TIMEOUT_MS", "NETWORK_PROBE_THRESHOLD_MS"}) {
        EXPECT_GT(settings::milliseconds(name, IfZero::UseDefault), milliseconds(0)) << name;
    }
    EXPECT_EQ(settings::milliseconds("CLOSE_FALLBACK_MS"), milliseconds(10000));
}

TEST(SettingNumbersDeathTest, AStringSettingReadAsANumberAborts) {
    // Death tests run the statement in a child process, so the abort ends that child and not the
    // test run.
    EXPECT_DEATH(settings::number("SERVICE_BASE_URL"), "setting SERVICE_BASE_URL has no numeric default");
}

// A name made at run time (from a downloaded file's name, say) that the table does not
// list reads as absent, even when the environment names it, and the process goes on.
TEST_F(SettingOverrides, AnUnlistedNameReadsAsAbsent) {
    // Differs from the listed name only in the case of one letter. The variable is really set, so
    // an empty answer shows that the table decides, not the environment.
    setenv("KESTRUN_NODE_SHA256_NODE_V22_22_1_LiNUX_X64_TAR_GZ", "ab", 1);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(settings::get("NODE_SHA256_NODE_V22_22_1_LiNUX_X64_TAR_GZ"), "");
        EXPECT_EQ(settings::default_value("NODE_SHA256_NODE_V22_22_1_LiNUX_X64_TAR_GZ"), "");
    }
    unsetenv("KESTRUN_NODE_SHA256_NODE_V22_22_1_LiNUX_X64_TAR_GZ");
    const auto log = testing::slurp(*log_folder() / kDebugLogName);
    const std::string line = "unknown setting NODE_SHA256_NODE_V22_22_1_LiNUX_X64_TAR_GZ, read as absent";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // First and last occurrence coincide only if the line stands there once, although the name was
    // looked up four times above.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once: " << log;
    EXPECT_EQ(settings::number("NO_SUCH_SETTING"), 0u);
    // With UseDefault an unlisted duration reads as 1 ms, not zero, whereas the plain number above
    // is 0.
    EXPECT_EQ(settings::milliseconds("NO_SUCH_SETTING", IfZero::UseDefault), milliseconds(1));
    // The listed names keep their values.
    EXPECT_EQ(settings::get("NODE_SHA256_NODE_V22_22_1_LINUX_X64_TAR_GZ"), "");
    EXPECT_EQ(settings::get("APP_IDENTIFIER"), "com.kestrun.panel");
}

}  // namespace
}  // namespace kestrun
