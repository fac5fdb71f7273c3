#pragma once
// A real Secret Service for tests, private to one test: its own D-Bus session bus
// (dbus-daemon with a configuration in the scratch folder, no service activation) and
// gnome-keyring-daemon unlocked with a test password, its keyrings in the scratch
// XDG_DATA_HOME. DBUS_SESSION_BUS_ADDRESS points at that bus for the rest of the test
// process, so libsecret in the code under test talks to it and never to the user's bus or
// keyring. Both daemons die with the test process.
//
// Reuse in any test area:
//   - derive the fixture from KeyringEnv instead of ScratchEnv:
//       class ApiKeysTest : public kestrun::testing::KeyringEnv {};
//       TEST_F(ApiKeysTest, ...) { /* credential-store calls hit the private keyring */ }
//   - or keep a PrivateSecretService member in your own fixture and call
//     start(root) after ScratchEnv::SetUp() (it answers why when it cannot start).
// The test is skipped only when dbus-daemon or gnome-keyring-daemon is not installed
// (scripts/deps installs both); any other start-up failure fails the test.
//
// libsecret and GDBus keep the first session-bus connection of a process for its whole
// life, so each keyring test needs a process of its own. ctest gives every test one
// (gtest_discover_tests); running a test binary whole by hand, the second keyring test of
// the process skips itself, and tests that expect no Secret Service should check
// secret_service_connection_cached() likewise.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace kestrun::testing {

class PrivateSecretService {
public:
    PrivateSecretService() = default;
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;
    ~PrivateSecretService() { stop(); }

    struct StartError {
        bool missing_program;  // a daemon is not installed
        std::string text;
    };

    // Starts both daemons for files under `root` (the scratch folder) and sets
    // DBUS_SESSION_BUS_ADDRESS. Nothing on success.
    std::optional<StartError> start(const std::filesystem::path& root);
    void stop();

    const std::string& bus_address() const { return address_; }

private:
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    std::string address_;
};

// True once a private Secret Service was started in this process.
bool secret_service_connection_cached();

class KeyringEnv : public ScratchEnv {
protected:
    void SetUp() override;
    void TearDown() override;

    PrivateSecretService keyring;
};

}  // namespace kestrun::testing
