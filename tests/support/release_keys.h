#pragma once
// OpenPGP key pairs made by gpg for the tests that need signed Node.js checksum lists,
// in a GnuPG home of their own under the tests' scratch folder (never the user's): the
// "releaser", whose public key the test-only setting NODE_RELEASE_TEST_KEY_FILE adds to
// the panel's trusted keys (use()), and a "stranger" nobody trusts. Ed25519 keys: made at
// once, with no entropy to wait for. gpg starts its agent in that home; discard() ends it
// (through gpgconf, by its socket) and removes the home.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/runners.h"
#include "support/test_env.h"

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

    ~ReleaseTestKeys() {
        tool("/usr/bin/gpgconf", {"--homedir", home_.string(), "--kill", "gpg-agent"});
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    ReleaseTestKeys(const ReleaseTestKeys&) = delete;
    ReleaseTestKeys& operator=(const ReleaseTestKeys&) = delete;

    // The fingerprints; empty when gpg could not make the key.
    const std::string& releaser() const { return releaser_; }
    const std::string& stranger() {
        if (stranger_.empty()) stranger_ = make_key("Someone Else <stranger@test.invalid>");
        return stranger_;
    }
    fs::path releaser_public_key() const { return home_ / "releaser.asc"; }

    // Points the test-only setting at the releaser's public key (unset it when done).
    void use() const { setenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE", releaser_public_key().c_str(), 1); }
    static void stop_using() { unsetenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE"); }

    // The text clear-signed, its detached (binary) signature, or the text packed (and
    // compressed) in an armored signed message, by the key of `fingerprint`.
    std::string clear_sign(const std::string& text, const std::string& fingerprint) {
        return sign(text, fingerprint, {"--clearsign"});
    }
    std::string detach_sign(const std::string& text, const std::string& fingerprint) {
        return sign(text, fingerprint, {"--detach-sign"});
    }
    std::string pack_signed(const std::string& text, const std::string& fingerprint) {
        return sign(text, fingerprint, {"--armor", "--sign"});
    }

private:
    ReleaseTestKeys() {
        // A short path: the agent's sockets live in this folder.
        home_ = fs::path(KESTRUN_SCRATCH_ROOT) / ("gpg-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::create_directories(home_);
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
        releaser_ = make_key("Kestrun Test Releaser <releaser@test.invalid>");
        if (auto exported = gpg({"--armor", "--export", releaser_})) write_text(releaser_public_key(), *exported);
    }

    static std::unique_ptr<ReleaseTestKeys>& slot() {
        static std::unique_ptr<ReleaseTestKeys> keys;
        return keys;
    }

    Result<std::string> tool(const std::string& program, std::vector<std::string> args) const {
        auto command = hidden_command(program);
        command.args = std::move(args);
        command.set_env("GNUPGHOME", home_.string()).set_env("HOME", home_.string());
        auto ran = run_captured(command);
        if (!ran) return fail(ran.error());
        if (!ran->status.success()) return fail(ran->err);
        return ran->out;
    }
    Result<std::string> gpg(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--homedir", home_.string(), "--batch", "--quiet", "--no-tty"});
        return tool("/usr/bin/gpg", std::move(args));
    }
    // Answers the new key's fingerprint.
    std::string make_key(const std::string& user) const {
        auto made = gpg({"--passphrase", "", "--quick-gen-key", user, "ed25519", "sign", "never"});
        EXPECT_TRUE(made) << made.error();
        auto listed = gpg({"--with-colons", "--list-keys", user});
        if (!listed) return "";
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("fpr:")) return line.substr(12, line.find(':', 12) - 12);
        }
        return "";
    }
    std::string sign(const std::string& text, const std::string& fingerprint, const std::vector<std::string>& how) const {
        const auto in = home_ / "to-sign";
        const auto out = home_ / "signed";
        write_text(in, text);
        std::error_code ec;
        fs::remove(out, ec);
        std::vector<std::string> args = {"--yes", "--digest-algo", "SHA256", "--local-user", fingerprint};
        args.insert(args.end(), how.begin(), how.end());
        args.insert(args.end(), {"--output", out.string(), in.string()});
        auto signed_text = gpg(std::move(args));
        EXPECT_TRUE(signed_text) << signed_text.error();
        return slurp(out);
    }

    fs::path home_;
    std::string releaser_;
    std::string stranger_;
};

}  // namespace kestrun::testing
