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
#include "platform/credential_store.h"
#include "platform/desktop.h"
#include "platform/http_client.h"
#include "platform/io_module.h"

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

}  // namespace
}  // namespace kestrun::platform
