// Which releaser signatures count, through the system's gpgv with keys gpg makes in the
// test at faked times: a signature counts when it was made while its key was valid, even
// when that key has expired since (Node's releasers' signing subkeys do); one made after
// its key expired, by a revoked key (the signing subkey or its primary key, expired since
// or not), dated more than a day ahead, expired itself, bad or by an unknown key does not.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "install/gpgv_report.h"
#include "install/release_signature.h"
#include "support/gpg_home.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"

namespace kestrun::install {
namespace {

namespace fs = std::filesystem;
using testing::GpgHome;
using testing::write_text;

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// gpg's faked times. Every key is made at the first; the signatures are far in the past,
// but for one dated far ahead (gpgv itself takes that one).
constexpr const char* kMade = "20200101T000000";
constexpr const char* kSigned = "20200601T000000";
constexpr const char* kRevoked = "20200701T000000";
constexpr const char* kAfterExpiry = "20210601T000000";
constexpr const char* kAhead = "20400601T000000";
constexpr const char* kExpiry = "2021-01-01";
constexpr const char* kOldExpiry = "2020-03-01";

// The check's clock: for most cases a day in 2026; around kAhead for the cases dated ahead.
const Clock::time_point kNow = Clock::from_time_t(1767225600);   // 2026-01-01
const Clock::time_point kAheadTime = Clock::from_time_t(2222121600);  // kAhead
constexpr seconds kDay{86400};

const std::string kList = std::string(64, 'a') + "  node-v22.22.1-linux-x64.tar.gz\n";

struct Case {
    const char* name;
    std::string signed_text;
    std::string refusal;  // empty: accepted
    Clock::time_point now = kNow;
};

class ReleaseSignature : public testing::ScratchEnv {
protected:
    static void SetUpTestSuite() {
        gpg_ = std::make_unique<GpgHome>("gpgv");
        cases_ = make_cases(*gpg_);
    }
    static void TearDownTestSuite() {
        cases_.clear();
        gpg_.reset();
        unsetenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE");
    }
    void SetUp() override {
        ScratchEnv::SetUp();
        write_text(root / "keys.asc", trusted_keys_);
        setenv("KESTRUN_NODE_RELEASE_TEST_KEY_FILE", (root / "keys.asc").c_str(), 1);
    }

    // A fresh private folder for one check.
    fs::path work(const std::string& name) const {
        const auto dir = root / "work" / name;
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
        return dir;
    }

    // Every key of the cases but the unknown one is trusted.
    static std::vector<Case> make_cases(const GpgHome& gpg) {
        const auto clear_sign = [&](const std::string& key, const char* at, std::vector<std::string> more = {}) {
            more.push_back("--clearsign");
            return gpg.sign(kList, key, more, at);
        };
        std::vector<Case> cases;
        std::vector<std::string> trusted;

        // A releaser as Node's: a certifying primary key that never expires and a signing
        // subkey that does not either.
        const auto valid = gpg.make_key("Valid <valid@test.invalid>", "cert", "never", kMade);
        const auto valid_sub = gpg.add_signing_subkey(valid, "never", kMade);
        trusted.push_back(valid);
        cases.push_back({"a valid key", clear_sign(valid_sub, kSigned), ""});

        // Its signing subkey expired after it signed; an older signing subkey had expired
        // before (gpgv reports that one's expiry too).
        const auto outlived = gpg.make_key("Outlived <outlived@test.invalid>", "cert", "never", kMade);
        (void)gpg.add_signing_subkey(outlived, kOldExpiry, kMade);
        const auto outlived_sub = gpg.add_signing_subkey(outlived, kExpiry, kMade);
        trusted.push_back(outlived);
        cases.push_back({"signed while valid, the subkey expired since", clear_sign(outlived_sub, kSigned), ""});

        // gpg signs with an expired key at no faked time: the signature is made while the
        // key has no expiry, and a later self-signature (dated before it) sets one.
        const auto late = gpg.make_key("Late <late@test.invalid>", "cert", "never", kMade);
        const auto late_sub = gpg.add_signing_subkey(late, "never", kMade);
        const auto late_text = clear_sign(late_sub, kAfterExpiry);
        gpg.set_expiry(late, late_sub, kExpiry, kSigned);
        trusted.push_back(late);
        cases.push_back({"signed after the subkey expired", late_text, "signed after its key expired"});

        // The subkey has no expiry of its own, but its primary key expired: a signature
        // from before counts, one from after does not.
        const auto orphan = gpg.make_key("Orphan <orphan@test.invalid>", "cert", "never", kMade);
        const auto orphan_sub = gpg.add_signing_subkey(orphan, "never", kMade);
        const auto orphan_before = clear_sign(orphan_sub, kSigned);
        const auto orphan_after = clear_sign(orphan_sub, kAfterExpiry);
        gpg.set_expiry(orphan, orphan, kExpiry, kSigned);
        trusted.push_back(orphan);
        cases.push_back({"signed before the primary key expired", orphan_before, ""});
        cases.push_back({"signed after the primary key expired", orphan_after, "signed after its key expired"});

        const auto revoked = gpg.make_key("Revoked <revoked@test.invalid>", "cert", "never", kMade);
        const auto revoked_sub = gpg.add_signing_subkey(revoked, "never", kMade);
        const auto revoked_text = clear_sign(revoked_sub, kSigned);
        gpg.revoke(revoked);
        trusted.push_back(revoked);
        cases.push_back({"a revoked key", revoked_text, "signed by a revoked key"});

        // Revoked, and their signing subkeys expired since: gpgv calls the signature good by
        // an expired key (EXPKEYSIG), the revocation is only its note.
        const auto fallen = gpg.make_key("Fallen <fallen@test.invalid>", "cert", "never", kMade);
        const auto fallen_sub = gpg.add_signing_subkey(fallen, kExpiry, kMade);
        const auto fallen_text = clear_sign(fallen_sub, kSigned);
        gpg.revoke(fallen);
        trusted.push_back(fallen);
        cases.push_back({"the primary key revoked, its subkey expired since", fallen_text, "signed by a revoked key"});

        const auto dropped = gpg.make_key("Dropped <dropped@test.invalid>", "cert", "never", kMade);
        const auto dropped_sub = gpg.add_signing_subkey(dropped, kExpiry, kMade);
        const auto dropped_text = clear_sign(dropped_sub, kSigned);
        gpg.revoke_subkey(dropped, dropped_sub, kRevoked);
        trusted.push_back(dropped);
        cases.push_back({"the subkey revoked and expired since", dropped_text, "signed by a revoked key"});

        // Another signing subkey of the key was revoked (gpgv notes it too): the one that
        // signed still counts.
        const auto renewed = gpg.make_key("Renewed <renewed@test.invalid>", "cert", "never", kMade);
        const auto renewed_old = gpg.add_signing_subkey(renewed, kOldExpiry, kMade);
        const auto renewed_sub = gpg.add_signing_subkey(renewed, kExpiry, kMade);
        const auto renewed_text = clear_sign(renewed_sub, kSigned);
        gpg.revoke_subkey(renewed, renewed_old, kRevoked);
        trusted.push_back(renewed);
        cases.push_back({"another subkey revoked", renewed_text, ""});

        // Dated ahead of the clock: a day of skew is taken, more is not.
        const auto ahead_text = clear_sign(valid_sub, kAhead);
        cases.push_back({"dated a day ahead", ahead_text, "", kAheadTime - kDay});
        cases.push_back(
            {"dated more than a day ahead", ahead_text, "signed in the future", kAheadTime - kDay - seconds(1)});
        cases.push_back({"dated years ahead", ahead_text, "signed in the future"});

        cases.push_back({"an expired signature", clear_sign(valid_sub, kSigned, {"--default-sig-expire", "1d"}),
                         "the signature has expired"});

        auto tampered = clear_sign(valid_sub, kSigned);
        tampered.replace(tampered.find(std::string(64, 'a')), 64, std::string(64, 'b'));
        cases.push_back({"a bad signature", tampered, "bad signature"});

        const auto stranger = gpg.make_key("Stranger <stranger@test.invalid>", "sign", "never", kMade);
        cases.push_back({"an unknown key", clear_sign(stranger, kSigned), "not signed by a Node.js release key"});

        trusted_keys_ = gpg.export_keys(trusted);
        return cases;
    }

    static inline std::unique_ptr<GpgHome> gpg_;
    static inline std::vector<Case> cases_;
    static inline std::string trusted_keys_;
    std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
    App app_{events_};
};

TEST_F(ReleaseSignature, CountsExactlyWhenMadeWhileItsKeyWasValid) {
    ASSERT_TRUE(system_gpgv()) << "Debian's gpgv is needed";
    ASSERT_EQ(cases_.size(), 15u);
    int n = 0;
    for (const auto& c : cases_) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.signed_text.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos) << "gpg did not sign";
        auto verified = verify_clearsigned(app_, c.signed_text, work("case-" + std::to_string(++n)), {}, c.now);
        // Every case is checked, whichever fails first.
        EXPECT_EQ(verified ? std::string() : verified.error(), c.refusal);
        if (verified) {
            EXPECT_EQ(verified->text, kList);
        }
    }
}

// What gpgv cannot be made to say here: a time in ISO form, an expired key whose expiry
// no note ties to it, a revoked primary key named by its own note, a signature it could
// not check for another reason.
TEST(GpgvReport, ReadsWhatTheLocalGpgvNeverSays) {
    struct TimeCase {
        const char* text;
        std::optional<int64_t> seconds;
    };
    for (const auto& c : std::vector<TimeCase>{{"1590969600", 1590969600},
                                               {"20200601T000000", 1590969600},
                                               {"20200601T010203", 1590969600 + 3723},
                                               {"20201301T000000", std::nullopt},
                                               {"2020-06-01", std::nullopt},
                                               {"", std::nullopt}}) {
        EXPECT_EQ(gpgv_time(c.text), c.seconds) << c.text;
    }

    constexpr int64_t kNowSeconds = 1767225600;
    const std::string validsig =
        "[GNUPG:] VALIDSIG 4CDB2327D0D3D099F363ED691F7BDC97158AA168 2020-06-01 1590969600 0 4 0 22 8 01 "
        "5E1207DFC62654852FABBF658FD49BD93F271DC9\n";
    struct Case {
        const char* name;
        std::string stream;
        std::optional<std::string> refusal;
    };
    for (const auto& c : std::vector<Case>{
             {"an expiry without its note", "[GNUPG:] NEWSIG\n[GNUPG:] KEYEXPIRED 1609502400\n[GNUPG:] EXPKEYSIG 1F7BDC97158AA168 E\n" + validsig,
              "signed by an expired key"},
             {"the note of another key", "[GNUPG:] NEWSIG\ngpgv: Note: signature key 0123456789ABCDEF expired Fri\n"
                                         "[GNUPG:] KEYEXPIRED 1500000000\n[GNUPG:] EXPKEYSIG 1F7BDC97158AA168 E\n" + validsig,
              "signed by an expired key"},
             {"its own note", "[GNUPG:] NEWSIG\ngpgv: Note: signature key 1F7BDC97158AA168 expired Fri\n"
                              "[GNUPG:] KEYEXPIRED 1609502400\n[GNUPG:] EXPKEYSIG 1F7BDC97158AA168 E\n" + validsig,
              std::nullopt},
             {"its primary key noted revoked", "[GNUPG:] NEWSIG\ngpgv: Note: signature key 8FD49BD93F271DC9 has been revoked\n"
                                               "[GNUPG:] GOODSIG 1F7BDC97158AA168 E\n" + validsig,
              "signed by a revoked key"},
             {"another key noted revoked", "[GNUPG:] NEWSIG\ngpgv: Note: signature key 0123456789ABCDEF has been revoked\n"
                                           "[GNUPG:] GOODSIG 1F7BDC97158AA168 E\n" + validsig,
              std::nullopt},
             {"a second signature that fails", "[GNUPG:] NEWSIG\n[GNUPG:] GOODSIG 1F7BDC97158AA168 E\n" + validsig +
                                                   "[GNUPG:] NEWSIG\n[GNUPG:] BADSIG 0123456789ABCDEF S\n",
              "bad signature"},
             {"nothing signed", "[GNUPG:] NODATA 1\n", "no signature found"},
             // An algorithm gpgv does not know (4): gpgv's own words say so.
             {"a signature gpgv could not check", "[GNUPG:] NEWSIG\n[GNUPG:] ERRSIG 1F7BDC97158AA168 99 8 01 1590969600 4 -\n",
              ""},
         }) {
        EXPECT_EQ(gpgv_refusal(read_gpgv_report(c.stream), kNowSeconds), c.refusal) << c.name;
    }
}

}  // namespace
}  // namespace kestrun::install
