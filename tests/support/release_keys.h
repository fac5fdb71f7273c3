#pragma once
// OpenPGP key pairs made by gpg for the tests that need signed Node.js checksum lists,
// in a GnuPG home of their own under the tests' scratch folder (support/gpg_home.h): the
// "releaser", whose public key the test-only setting NODE_RELEASE_TEST_KEY_FILE adds to
// the panel's trusted keys (use()), and a "stranger" nobody trusts. discard() ends gpg's
// agent and removes the home.
#include <memory>
#include <string>

#include "support/gpg_home.h"

namespace kestrun::testing {

class ReleaseTestKeys {
public:
    // The keys of this test program, made at the first call after a discard().
    static ReleaseTestKeys& get() {
        auto& keys = slot();
        if (!keys) keys.reset(new ReleaseTestKeys());
        return *keys;
    }
    // Ends gpg's agent and removes the keys' home (a test suite's TearDownTestSuite).
    static void discard() { slot().reset(); }

    ReleaseTestKeys(const ReleaseTestKeys&) = delete;
    ReleaseTestKeys& operator=(const ReleaseTestKeys&) = delete;

    // The fingerprints; empty when gpg could not make the key.
    const std::string& releaser() const { return releaser_; }
    const std::string& stranger() {
        if (stranger_.empty()) stranger_ = home_.make_key("Someone Else <stranger@test.invalid>");
        return stranger_;
    }
    fs::path releaser_public_key() const { return home_.path() / "releaser.asc"; }

    // Points the test-only setting at the releaser's public key (unset it when done).
    void use() const { setenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE", releaser_public_key().c_str(), 1); }
    static void stop_using() { unsetenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE"); }

    // The text clear-signed, its detached (binary) signature, or the text packed (and
    // compressed) in an armored signed message, by the key of `fingerprint`.
    std::string clear_sign(const std::string& text, const std::string& fingerprint) {
        return home_.sign(text, fingerprint, {"--clearsign"});
    }
    std::string detach_sign(const std::string& text, const std::string& fingerprint) {
        return home_.sign(text, fingerprint, {"--detach-sign"});
    }
    std::string pack_signed(const std::string& text, const std::string& fingerprint) {
        return home_.sign(text, fingerprint, {"--armor", "--sign"});
    }

private:
    ReleaseTestKeys() {
        releaser_ = home_.make_key("Kestrun Test Releaser <releaser@test.invalid>");
        if (!releaser_.empty()) write_text(releaser_public_key(), home_.export_keys({releaser_}));
    }

    static std::unique_ptr<ReleaseTestKeys>& slot() {
        static std::unique_ptr<ReleaseTestKeys> keys;
        return keys;
    }

    GpgHome home_{"gpg"};
    std::string releaser_;
    std::string stranger_;
};

}  // namespace kestrun::testing
