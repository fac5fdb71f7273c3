// The log-on entry on Windows beside autostart_test.cpp: the Run value of the user's
// registry, a quoted path.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/autostart.h"
#include "platform/windows/system.h"

namespace kestrun::platform {
namespace {

// The value as the system keeps it; nothing when absent.
std::optional<std::wstring> run_value(const std::wstring& name) {
    wchar_t data[1024] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name.c_str(),
                       RRF_RT_ANY, &type, data, &size) != ERROR_SUCCESS)
        return std::nullopt;
    EXPECT_EQ(type, DWORD{REG_SZ});
    return std::wstring(data);
}

// Each test has its own value name (the registry is the build tree's prefix's), never
// left behind: a Run value would start its program when the prefix starts.
class AutostartWindowsTest : public ::testing::Test {
protected:
    std::string name() const {
        return std::string("KestrunPanelTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override { (void)remove_autostart_entry(name()); }
};

// The entry is a REG_SZ Run value on Windows (a Desktop Entry file on Linux): the path in
// double quotes, replaced whole, gone once removed.
TEST_F(AutostartWindowsTest, TheRunValueIsTheQuotedPath) {
    const AutostartEntry entry{name(), "Kestrun Panel"};
    const std::filesystem::path program(L"C:\\Users\\J\u00F6rg Smith\\AppData\\Local\\Kestrun\\kestrun-panel.exe");
    ASSERT_TRUE(write_autostart_entry(entry, program));
    EXPECT_EQ(run_value(windows::to_wide(name())), L"\"" + program.native() + L"\"");

    const std::filesystem::path moved(L"D:\\Kestrun\\kestrun-panel.exe");
    ASSERT_TRUE(write_autostart_entry(entry, moved));
    EXPECT_EQ(run_value(windows::to_wide(name())), L"\"D:\\Kestrun\\kestrun-panel.exe\"") << "replaced whole";

    ASSERT_TRUE(remove_autostart_entry(name()));
    EXPECT_EQ(run_value(windows::to_wide(name())), std::nullopt);
}

}  // namespace
}  // namespace kestrun::platform
