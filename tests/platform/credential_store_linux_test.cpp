// The credential store on Linux beside credential_store_test.cpp: Secret Service items.
#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "shell/runners.h"
#include "support/keyring_env.h"

namespace kestrun::platform {
namespace {

class CredentialStoreLinuxTest : public testing::KeyringEnv {};

// The Secret Service and its attributes are Linux's store; Windows keeps a generic credential.
TEST_F(CredentialStoreLinuxTest, ItemsCarryTheServiceAndUsernameAttributes) {
    // secret-tool is another libsecret client: it finds what we store.
    auto entry = CredentialEntry::open("kestrun-panel", "api-key-secret");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->write("ours"));
    Command lookup;
    lookup.program = "secret-tool";
    lookup.args = {"lookup", "service", "kestrun-panel", "username", "api-key-secret"};
    auto looked_up = kestrun::run_captured(lookup);
    ASSERT_TRUE(looked_up) << looked_up.error();
    EXPECT_EQ(looked_up->out, "ours");
}

}  // namespace
}  // namespace kestrun::platform
