#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "install/download.h"
#include "install/node_runtime.h"
#include "install/npm_dependencies.h"
#include "shell/settings.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

using std::chrono::milliseconds;

// The installers' limits as the settings give them: a whole decimal number, else the
// compiled default.
class InstallSettings : public testing::ScratchEnv {
protected:
    void TearDown() override {
        for (const char* name : kVariables) unsetenv(name);
        ScratchEnv::TearDown();
    }
    static void set_all(const std::optional<std::string>& value) {
        for (const char* name : kVariables) {
            if (value) setenv(name, value->c_str(), 1);
            else unsetenv(name);
        }
    }
    static constexpr const char* kVariables[] = {
        "KESTRUN_NODE_DOWNLOAD_CONNECT_TIMEOUT_MS", "KESTRUN_NODE_DOWNLOAD_LOW_SPEED_BYTES",
        "KESTRUN_NODE_DOWNLOAD_LOW_SPEED_WINDOW_MS", "KESTRUN_NPM_INSTALL_TIMEOUT_SECS",
        "KESTRUN_NPM_REBUILD_TIMEOUT_SECS"};
};

TEST_F(InstallSettings, LimitsReadWholeNumbersElseTheirDefaults) {
    struct Case {
        std::optional<std::string> value;  // every variable; nothing: unset
        bool defaults;                     // else each limit reads `number`
        uint64_t number;
    } cases[] = {
        {std::nullopt, true, 0},
        {"", true, 0},
        {"abc", true, 0},
        {"-5", true, 0},
        {" 7", true, 0},
        {"1.5", true, 0},  // seconds too are whole numbers
        {"1e2", true, 0},
        {"0", false, 0},
        {"45", false, 45},
    };
    for (const auto& c : cases) {
        set_all(c.value);
        const auto download = DownloadLimits::from_settings();
        const auto npm = NpmInstallOptions::from_settings();
        const auto label = c.value ? '"' + *c.value + '"' : std::string("unset");
        if (c.defaults) {
            EXPECT_EQ(download.connect_timeout, milliseconds(15000)) << label;
            EXPECT_EQ(download.low_speed_bytes, 1024u) << label;
            EXPECT_EQ(download.low_speed_window, milliseconds(30000)) << label;
            EXPECT_EQ(npm.install_timeout_seconds, 300) << label;
            EXPECT_EQ(npm.rebuild_timeout_seconds, 120) << label;
        } else {
            EXPECT_EQ(download.connect_timeout, milliseconds(c.number)) << label;
            EXPECT_EQ(download.low_speed_bytes, c.number) << label;
            EXPECT_EQ(download.low_speed_window, milliseconds(c.number)) << label;
            EXPECT_EQ(npm.install_timeout_seconds, static_cast<double>(c.number)) << label;
            EXPECT_EQ(npm.rebuild_timeout_seconds, static_cast<double>(c.number)) << label;
        }
    }
}

// Past the range of a duration in milliseconds the waits read as their defaults; the byte
// count takes the whole unsigned range.
TEST_F(InstallSettings, WaitsBeyondTheDurationRangeReadAsTheirDefaults) {
    set_all("9223372036854775808");
    const auto download = DownloadLimits::from_settings();
    EXPECT_EQ(download.connect_timeout, milliseconds(15000));
    EXPECT_EQ(download.low_speed_window, milliseconds(30000));
    EXPECT_EQ(download.low_speed_bytes, 9223372036854775808u);

    setenv("KESTRUN_NODE_DOWNLOAD_LOW_SPEED_BYTES", "18446744073709551615", 1);
    EXPECT_EQ(DownloadLimits::from_settings().low_speed_bytes, UINT64_MAX);
}

// The runtime archive's digest setting is named by ASCII rules: under a Turkish locale, the
// one the window sets for a Turkish user, "linux" still upper-cases to "LINUX" (toupper
// leaves an "i" there), so the name is one the settings table lists.
TEST(NodeDigestSetting, IsTheListedNameUnderATurkishLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr) << "scripts/deps makes the tr_TR.UTF-8 locale";
    EXPECT_EQ(node_digest_setting("node-v22.22.1-linux-x64.tar.gz"), "NODE_SHA256_NODE_V22_22_1_LINUX_X64_TAR_GZ");
    EXPECT_EQ(node_digest_setting("node-v22.22.1-win-x64.zip"), "NODE_SHA256_NODE_V22_22_1_WIN_X64_ZIP");
    EXPECT_EQ(settings::get(node_digest_setting(node_archive_name())), "");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace kestrun::install
