#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "shell/runners.h"
#include "support/keyring_env.h"

namespace kestrun::platform {
namespace {

class CredentialStoreTest : public testing::KeyringEnv {};

TEST_F(CredentialStoreTest, EntriesAreKeptApartByServiceAndUser) {
    auto session = CredentialEntry::open("kestrun-panel", "crash-session");
    auto api_key = CredentialEntry::open("kestrun-panel", "api-key-secret");
    auto other = CredentialEntry::open("another-app", "crash-session");
    ASSERT_TRUE(session && api_key && other);

    ASSERT_TRUE(session->write("session-secret"));
    ASSERT_TRUE(api_key->write("key\nwith \xe4\xb8\xad bytes"));
    EXPECT_EQ(session->read().value(), std::optional<std::string>("session-secret"));
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>("key\nwith \xe4\xb8\xad bytes"));
    EXPECT_EQ(other->read().value(), std::nullopt);

    EXPECT_EQ(session->remove(), true);
    EXPECT_EQ(session->remove(), false);
    EXPECT_EQ(session->read().value(), std::nullopt);
    EXPECT_EQ(api_key->read().value(), std::optional<std::string>("key\nwith \xe4\xb8\xad bytes"));
}

TEST_F(CredentialStoreTest, ItemsCarryTheServiceAndUsernameAttributes) {
    // secret-tool is another libsecret client: it finds what we store and we find what it stores.
    auto entry = CredentialEntry::open("kestrun-panel", "api-key-secret");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("ours"));
    auto looked_up = kestrun::run_captured(Command{.program = "secret-tool",
                                          .args = {"lookup", "service", "kestrun-panel", "username", "api-key-secret"}});
    ASSERT_TRUE(looked_up) << looked_up.error();
    EXPECT_EQ(looked_up->out, "ours");
}

TEST(CredentialEntryOpen, RefusesEmptyNames) {
    EXPECT_FALSE(CredentialEntry::open("", "user"));
    EXPECT_FALSE(CredentialEntry::open("service", ""));
}

}  // namespace
}  // namespace kestrun::platform
