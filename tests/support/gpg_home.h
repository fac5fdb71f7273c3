#pragma once
// A GnuPG home of the tests' own under the scratch root (never the user's), and the gpg
// calls the tests make in it: keys, subkeys, expiry dates, revocations (of a key or of one
// subkey), signatures, each at a time of the test's choosing (gpg's --faked-system-time).
// Ed25519 keys without a passphrase: made at once, with no entropy to wait for. gpg starts
// its agent in the home; the destructor ends it (through gpgconf, by its socket) and
// removes the home.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "shell/runners.h"
#include "support/test_env.h"

namespace kestrun::testing {

class GpgHome {
public:
    // `name`: a short word (the agent's sockets live in the folder).
    explicit GpgHome(const std::string& name)
        : home_(fs::path(KESTRUN_SCRATCH_ROOT) / (name + "-" + std::to_string(::getpid()))) {
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::create_directories(home_);
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
    }
    ~GpgHome() {
        tool("/usr/bin/gpgconf", {"--homedir", home_.string(), "--kill", "gpg-agent"});
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    const fs::path& path() const { return home_; }

    // gpg in this home; `at` (gpg's "20200101T000000" form, UTC) fakes the time it runs at.
    Result<std::string> gpg(std::vector<std::string> args, const std::string& at = "") const {
        std::vector<std::string> head = {"--homedir", home_.string(), "--batch", "--quiet", "--no-tty", "--passphrase", ""};
        if (!at.empty()) head.insert(head.end(), {"--faked-system-time", at});
        args.insert(args.begin(), head.begin(), head.end());
        return tool("/usr/bin/gpg", std::move(args));
    }

    // A new key for `user` that can do `usage` ("sign", "cert", "sign,cert") until
    // `expires` ("never" or a date); answers its fingerprint, empty when gpg failed.
    std::string make_key(const std::string& user, const std::string& usage = "sign", const std::string& expires = "never",
                         const std::string& at = "") const {
        auto made = gpg({"--quick-gen-key", user, "ed25519", usage, expires}, at);
        EXPECT_TRUE(made) << made.error();
        auto fingerprints = fingerprints_of(user);
        return fingerprints.empty() ? "" : fingerprints.front();
    }
    // A new signing subkey of `primary`, made at `at` but never before an hour after the
    // key itself; answers its fingerprint. (Each gpg run's faked clock starts at its `at`
    // again, while a key made at that same `at` may carry a time a second or more later on a
    // loaded machine: gpg then refuses the key as "created 1 second in the future".)
    std::string add_signing_subkey(const std::string& primary, const std::string& expires, const std::string& at) const {
        const auto before = fingerprints_of(primary);
        const auto key_made = created_at(primary);
        const auto when = at.empty() || !key_made ? at : std::to_string(std::max(faked_seconds(at), *key_made + 3600));
        auto added = gpg({"--quick-add-key", primary, "ed25519", "sign", expires}, when);
        EXPECT_TRUE(added) << added.error();
        const auto after = fingerprints_of(primary);
        return after.size() > before.size() ? after.back() : "";
    }
    // Gives the key `fingerprint` (a primary key, or a subkey of `primary`) the expiry
    // `expires`, by a self-signature made at `at`.
    void set_expiry(const std::string& primary, const std::string& fingerprint, const std::string& expires,
                    const std::string& at) const {
        std::vector<std::string> args = {"--quick-set-expire", primary, expires};
        if (fingerprint != primary) args.push_back(fingerprint);
        auto set = gpg(std::move(args), at);
        EXPECT_TRUE(set) << set.error();
    }
    // Revokes the key `primary` with the revocation certificate gpg made with it.
    void revoke(const std::string& primary) const {
        auto certificate = slurp(home_ / "openpgp-revocs.d" / (primary + ".rev"));
        // gpg writes it disarmed by a leading colon, so that it is not imported by mistake.
        if (const auto at = certificate.find(":-----BEGIN"); at != std::string::npos) certificate.erase(at, 1);
        write_text(home_ / "revocation.asc", certificate);
        auto imported = gpg({"--import", (home_ / "revocation.asc").string()});
        EXPECT_TRUE(imported) << imported.error();
    }
    // Revokes the subkey `subkey` of `primary` by a revocation made at `at` (gpg's key
    // editor, its answers from a file: no terminal).
    void revoke_subkey(const std::string& primary, const std::string& subkey, const std::string& at) const {
        const auto answers = home_ / "revoke-subkey";
        write_text(answers, "key " + subkey + "\nrevkey\ny\n0\n\ny\nsave\n");
        auto revoked = gpg({"--command-file", answers.string(), "--edit-key", primary}, at);
        EXPECT_TRUE(revoked) << revoked.error();
    }

    // When gpg made the primary key `key` (seconds since 1970), as it lists it.
    std::optional<long long> created_at(const std::string& key) const {
        auto listed = gpg({"--with-colons", "--list-keys", key});
        if (!listed) return std::nullopt;
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("pub:")) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
            if (fields.size() > 5 && !fields[5].empty()) return std::stoll(fields[5]);
        }
        return std::nullopt;
    }

    // The primary key's fingerprint first, then its subkeys'.
    std::vector<std::string> fingerprints_of(const std::string& key) const {
        std::vector<std::string> found;
        auto listed = gpg({"--with-colons", "--list-keys", key});
        if (!listed) return found;
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("fpr:")) found.push_back(line.substr(12, line.find(':', 12) - 12));
        }
        return found;
    }

    // The armored public keys of `keys`, one block.
    std::string export_keys(const std::vector<std::string>& keys) const {
        std::vector<std::string> args = {"--armor", "--export"};
        args.insert(args.end(), keys.begin(), keys.end());
        auto exported = gpg(std::move(args));
        EXPECT_TRUE(exported) << exported.error();
        return exported.value_or("");
    }

    // `text` signed by the key `fingerprint` (a subkey exactly, not one gpg picks), `how`
    // being gpg's options ("--clearsign", "--detach-sign", ...), at `at`.
    std::string sign(const std::string& text, const std::string& fingerprint, const std::vector<std::string>& how,
                     const std::string& at = "") const {
        const auto in = home_ / "to-sign";
        const auto out = home_ / "signed";
        write_text(in, text);
        std::error_code ec;
        fs::remove(out, ec);
        std::vector<std::string> args = {"--yes", "--digest-algo", "SHA256", "--local-user", fingerprint + "!"};
        args.insert(args.end(), how.begin(), how.end());
        args.insert(args.end(), {"--output", out.string(), in.string()});
        auto signed_text = gpg(std::move(args), at);
        EXPECT_TRUE(signed_text) << signed_text.error();
        return slurp(out);
    }

private:
    // gpg's "20200101T000000" (UTC) as seconds since 1970.
    static long long faked_seconds(const std::string& at) {
        std::tm parts{};
        std::sscanf(at.c_str(), "%4d%2d%2dT%2d%2d%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour,
                    &parts.tm_min, &parts.tm_sec);
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        return static_cast<long long>(::timegm(&parts));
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

    fs::path home_;
};

}  // namespace kestrun::testing
