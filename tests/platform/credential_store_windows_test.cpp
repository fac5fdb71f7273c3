// The Windows credential store: generic credentials kept apart by service and user,
// seen alike by every process of the user.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include "helper_process.h"
#include "platform/credential_store.h"
#include "platform/windows/system.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

using kestrun::testing::run_helper;

// Each test uses its own service name: the store belongs to the (build tree's) prefix.
class CredentialStoreWindowsTest : public kestrun::testing::ScratchEnv {
protected:
    std::string service() const {
        return std::string("kestrun-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        for (const char* user : {"crash-session", "api-key-secret"})
            if (auto entry = CredentialEntry::open(service(), user)) (void)entry->remove();
        ScratchEnv::TearDown();
    }
};

TEST_F(CredentialStoreWindowsTest, EntriesAreKeptApartByServiceAndUser) {
    auto session = CredentialEntry::open(service(), "crash-session");
    auto api_key = CredentialEntry::open(service(), "api-key-secret");
    auto other = CredentialEntry::open(service() + "-other", "crash-session");
    ASSERT_TRUE(session && api_key && other);

    const std::string unicode = "key\nwith \xe4\xb8\xad bytes";
    ASSERT_TRUE(session->write("session-secret"));
    ASSERT_TRUE(api_key->write(unicode));
    EXPECT_EQ(session->read().value(), std::optional<std::string>("session-secret"));
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>(unicode));
    EXPECT_EQ(other->read().value(), std::nullopt);

    ASSERT_TRUE(session->write("replaced"));
    EXPECT_EQ(session->read().value(), std::optional<std::string>("replaced"));
    EXPECT_EQ(session->remove(), true);
    EXPECT_EQ(session->remove(), false);
    EXPECT_EQ(session->read().value(), std::nullopt);
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>(unicode));
}

TEST_F(CredentialStoreWindowsTest, AGenericCredentialNamedUserDotServiceHoldsTheSecret) {
    auto entry = CredentialEntry::open(service(), "crash-session");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("ours"));
    CREDENTIALW* found = nullptr;
    const auto target = windows::to_wide("crash-session." + service());
    ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found));
    EXPECT_EQ(std::wstring(found->UserName), L"crash-session");
    EXPECT_EQ(std::wstring(reinterpret_cast<const wchar_t*>(found->CredentialBlob),
                           found->CredentialBlobSize / sizeof(wchar_t)),
              L"ours");
    ::CredFree(found);
}

TEST_F(CredentialStoreWindowsTest, AnotherProcessReadsWhatWeWroteAndTheOtherWayRound) {
    auto entry = CredentialEntry::open(service(), "crash-session");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("from the test"));
    EXPECT_EQ(run_helper({"credential-read", service(), "crash-session"}), std::make_pair(DWORD{0}, std::string("from the test\n")));

    EXPECT_EQ(run_helper({"credential-write", service(), "crash-session", "from the helper"}).first, 0u);
    EXPECT_EQ(entry->read().value(), std::optional<std::string>("from the helper"));
    EXPECT_EQ(run_helper({"credential-remove", service(), "crash-session"}).first, 0u);
    EXPECT_EQ(entry->read().value(), std::nullopt);
}

TEST(CredentialEntryOpenWindows, RefusesEmptyNames) {
    EXPECT_FALSE(CredentialEntry::open("", "user"));
    EXPECT_FALSE(CredentialEntry::open("service", ""));
}

}  // namespace
}  // namespace kestrun::platform
