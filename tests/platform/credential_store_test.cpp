// The credential store on every system: one secret per service and user, seen alike by
// every process of the user (the helper credential_peer). How the system keeps an entry:
// credential_store_linux_test.cpp (Secret Service attributes), credential_store_windows_test.cpp
// (a generic credential).
#include <gtest/gtest.h>

#include "credential_env.h"
#include "platform/credential_store.h"
#include "test_system.h"

namespace kestrun::platform {
namespace {

// Each test uses service names of its own: the Windows store is shared by the tests.
class CredentialStoreTest : public testing::CredentialStoreEnv {
protected:
    // Built from the running test's name, so TearDown arrives at the same service as the test body
    // did.
    std::string service() const {
        return std::string("kestrun-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp skipped the test; the store is then left alone.
        if (!IsSkipped()) {
            // These are the users the tests write under. A test that writes under another user or
            // service must add it here, or its entry outlives the test.
            for (const char* user : {"crash-session", "api-key-secret"})
                if (auto entry = CredentialEntry::open(service(), user)) (void)entry->remove();
        }
        // The base class goes last, so the entries are removed while its environment still stands.
        testing::CredentialStoreEnv::TearDown();
    }
};

TEST_F(CredentialStoreTest, EntriesAreKeptApartByServiceAndUser) {
    auto session = CredentialEntry::open(service(), "crash-session");
    auto api_key = CredentialEntry::open(service(), "api-key-secret");
    // Same user under another service: it is only read, to show that the service is part of the
    // identity, and so needs no removal.
    auto other = CredentialEntry::open(service() + "-other", "crash-session");
    ASSERT_TRUE(session && api_key && other);

    // A line break and a three-byte UTF-8 character must come back unchanged.
    const std::string unicode = "key\nwith \xe4\xb8\xad bytes";
    ASSERT_TRUE(session->write("session-secret"));
    ASSERT_TRUE(api_key->write(unicode));
    EXPECT_EQ(session->read().value(), std::optional<std::string>("session-secret"));
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>(unicode));
    // read() has two layers: the outer result reports failure, the inner optional is empty when
    // there is no entry.
    EXPECT_EQ(other->read().value(), std::nullopt);

    ASSERT_TRUE(session->write("replaced"));
    EXPECT_EQ(session->read().value(), std::optional<std::string>("replaced"));
    EXPECT_EQ(session->remove(), true);
    // Removing an absent entry is a success that reports false, not an error.
    EXPECT_EQ(session->remove(), false);
    EXPECT_EQ(session->read().value(), std::nullopt);
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>(unicode));
}

TEST_F(CredentialStoreTest, AnotherProcessReadsWhatWeWroteAndTheOtherWayRound) {
    auto entry = CredentialEntry::open(service(), "crash-session");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("from the test"));
    auto read = testing::run_helper("credential_peer", {"read", service(), "crash-session"});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->status.code, 0);
    // The line break is added by the helper; it is not part of the secret.
    EXPECT_EQ(read->out, "from the test\n");

    auto written = testing::run_helper("credential_peer", {"write", service(), "crash-session", "from the helper"});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->status.code, 0) << written->err;
    // The entry was opened before the helper wrote, so read() must fetch the current value and not
    // remember an earlier one.
    EXPECT_EQ(entry->read().value(), std::optional<std::string>("from the helper"));
    auto removed = testing::run_helper("credential_peer", {"remove", service(), "crash-session"});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->status.code, 0);
    EXPECT_EQ(entry->read().value(), std::nullopt);
}

TEST(CredentialEntryOpen, RefusesEmptyNames) {
    // Either name being empty is enough for a refusal.
    EXPECT_FALSE(CredentialEntry::open("", "user"));
    EXPECT_FALSE(CredentialEntry::open("service", ""));
}

}  // namespace
}  // namespace kestrun::platform
