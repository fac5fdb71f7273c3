// The credential store on Windows beside credential_store_test.cpp: a generic credential.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincred.h>

#include "platform/credential_store.h"
#include "platform/windows/system.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// The store is the (build tree's) prefix's: the test's entry is named after it and removed.
class CredentialStoreWindowsTest : public kestrun::testing::ScratchEnv {
protected:
    std::string service() const {
        return std::string("kestrun-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        if (auto entry = CredentialEntry::open(service(), "crash-session")) (void)entry->remove();
        ScratchEnv::TearDown();
    }
};

// Generic credentials are Windows' store; Linux keeps Secret Service items.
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

}  // namespace
}  // namespace kestrun::platform
