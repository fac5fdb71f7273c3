// The log-on entry on every system: on from its write until its removal, written again in
// place, removed when absent without complaint. How the system keeps it:
// autostart_linux_test.cpp (an XDG autostart file), autostart_windows_test.cpp (a Run value).
#include <gtest/gtest.h>

#include "platform/autostart.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Each test has an entry name of its own, never left behind: on Windows the registry is
// the build tree's prefix's, where a Run value would start its program.
class AutostartTest : public testing::ScratchEnv {
protected:
    std::string name() const {
        return std::string("KestrunPanelTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        (void)remove_autostart_entry(name());
        ScratchEnv::TearDown();
    }
};

TEST_F(AutostartTest, AnEntryIsOnFromItsWriteUntilItsRemoval) {
    const AutostartEntry entry{name(), "Kestrun Panel"};
    EXPECT_EQ(autostart_entry_enabled(name()), false);
    EXPECT_TRUE(remove_autostart_entry(name())) << "removing an absent entry succeeds";

    const std::filesystem::path programs[] = {root / "Program Files" / "J\xC3\xB6rg's \"quoted\" 100% app" / "kestrun-panel",
                                 root / "moved" / "kestrun-panel"};
    for (const auto& program : programs) {
        ASSERT_TRUE(write_autostart_entry(entry, program)) << program;
        EXPECT_EQ(autostart_entry_enabled(name()), true) << program;
    }

    ASSERT_TRUE(remove_autostart_entry(name()));
    EXPECT_EQ(autostart_entry_enabled(name()), false);
    EXPECT_TRUE(remove_autostart_entry(name())) << "removing twice is fine";
    EXPECT_EQ(autostart_entry_enabled(name()), false);
}

}  // namespace
}  // namespace kestrun::platform
