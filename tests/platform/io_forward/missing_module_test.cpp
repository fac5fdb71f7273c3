// The panel module's side of the io module when the module cannot be opened: here it is a
// "kestrun-io.so" that needs a library found nowhere (tests.cmake). Each call answers its
// own kind of failure with the loader's message, the message is written once, and nothing
// aborts.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <functional>
#include <string>

#include "platform/autostart_linux.h"
#include "platform/cipher.h"
#include "platform/credential_store.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/io_module.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "platform/time_zone.h"

namespace kestrun::platform {
namespace {

const bool placed = [] {
    set_io_module_path(KESTRUN_IO_MODULE);
    return true;
}();

// What the loader says of this module: its path and the library it cannot find.
void expect_loader_message(const std::string& text) {
    EXPECT_NE(text.find(KESTRUN_IO_MODULE), std::string::npos) << text;
    EXPECT_NE(text.find("libkestrun_gone.so"), std::string::npos) << text;
}

TEST(MissingIoModule, TheFirstHttpCallAnswersSetupWithTheLoadersMessage) {
    ASSERT_TRUE(placed);
    ::testing::internal::CaptureStderr();
    HttpRequest stream;
    stream.url = "http://127.0.0.1:9/stream";
    auto streamed = http_stream(stream, {});
    HttpRequest whole;
    whole.url = "http://127.0.0.1:9/whole";
    auto requested = http_request(whole);
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, HttpFailure::Setup);
    expect_loader_message(streamed.error().text);
    EXPECT_EQ(streamed.error().summary, streamed.error().text);
    EXPECT_EQ(streamed.error().url, "http://127.0.0.1:9/stream");
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().kind, HttpFailure::Setup);
    EXPECT_EQ(requested.error().text, streamed.error().text);

    // One line, the first time only.
    EXPECT_EQ(err, "[Panel] cannot load the io module: " + streamed.error().text + "\n");
}

TEST(MissingIoModule, EveryOtherCallAnswersItsOwnFailure) {
    ASSERT_TRUE(placed);
    struct Case {
        const char* call;
        std::function<std::string()> failure;  // the text it answers, "" when none
    };
    const Case cases[] = {
        {"load_io_module", [] { return load_io_module().error(); }},
        {"CredentialEntry::open", [] { return CredentialEntry::open("svc", "user").error(); }},
        {"open_with_default_handler", [] { return open_with_default_handler("https://example.test/").error(); }},
        {"archive_error_string", [] { return std::string(archive_error_string(nullptr)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        expect_loader_message(c.failure());
    }
    // What libarchive answers when it fails; the handles it never made are never touched.
    EXPECT_EQ(archive_read_new(), nullptr);
    EXPECT_EQ(archive_write_new(), nullptr);
    EXPECT_EQ(archive_entry_new(), nullptr);
    EXPECT_EQ(archive_read_free(nullptr), ARCHIVE_FATAL);
    EXPECT_EQ(archive_read_open_filename(nullptr, "x.tar.gz", 10240), ARCHIVE_FATAL);
    archive_set_error(nullptr, 5, "%s", "no effect");
    // No answer without the module: the URL reads as unreadable, the entry as off.
    EXPECT_EQ(url_host("http://example.test/"), std::nullopt);
    EXPECT_FALSE(autostart_text_enabled("[Desktop Entry]\nType=Application\n"));
}

// Without ICU the text helpers know ASCII alone, and the host's time zone is unknown.
TEST(MissingIoModule, TextHelpersFallBackToAscii) {
    ASSERT_TRUE(placed);
    EXPECT_EQ(to_lower("ÄBC-Ω"), "Äbc-Ω");
    EXPECT_TRUE(is_unicode_white_space(U' '));
    EXPECT_TRUE(is_unicode_white_space(U'\n'));
    EXPECT_FALSE(is_unicode_white_space(U'\u3000'));
    EXPECT_TRUE(is_unicode_letter_or_digit(U'z'));
    EXPECT_FALSE(is_unicode_letter_or_digit(U'ß'));
    EXPECT_EQ(trim_white_space("  a b \t"), "a b");
    const auto zone = host_time_zone();
    EXPECT_EQ(zone.iana, "");
}

// Without libcrypto nothing is hashed, sealed or opened, and nothing passes for equal; a
// wipe still clears the secret.
TEST(MissingIoModule, CryptoFailsClosedAndStillWipes) {
    ASSERT_TRUE(placed);
    Sha256 hash;
    hash.update("bytes");
    EXPECT_EQ(hash.hex_digest(), "");
    EXPECT_THROW(Sha256().digest(), std::bad_alloc);

    const std::array<unsigned char, kAesKeySize> key{};
    const std::array<unsigned char, kGcmNonceSize> nonce{};
    EXPECT_FALSE(gcm_seal(key, nonce, "plain"));
    EXPECT_FALSE(gcm_open(key, nonce, std::string(kGcmTagSize + 1, 'x')));
    EXPECT_FALSE(GcmEncryptor::begin(key, nonce));
    EXPECT_FALSE(GcmDecryptor::begin(key, nonce));

    const std::array<unsigned char, 4> same{1, 2, 3, 4};
    EXPECT_FALSE(equal_in_constant_time(same, same));
    std::string secret = "secret";
    wipe(secret);
    EXPECT_EQ(secret, std::string(6, '\0'));
}

}  // namespace
}  // namespace kestrun::platform
