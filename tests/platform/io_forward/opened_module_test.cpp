// The panel module's side of the io module against the real "kestrun-io.so": this
// executable links the forwarders in place of the io parts, so the HTTP client's and the
// suite built in beside this file (tests.cmake) runs through the module. Here: the module
// is opened at the first call, not before, and an archive is written and read back through
// the panel's own writer and libarchive's reader, every call forwarded.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>
#include <string>

#include "account/memory_archive.h"
#include "platform/http_client.h"
#include "platform/io_module.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

// Before any test: the place the host gives at start.
const bool placed = [] {
    set_io_module_path(KESTRUN_IO_MODULE);
    return true;
}();

bool maps(const std::string& part) {
    return testing::slurp("/proc/self/maps").find(part) != std::string::npos;
}

TEST(OpenedIoModule, IsOpenedAtTheFirstCallWithItsLibraries) {
    ASSERT_TRUE(placed);
    ASSERT_TRUE(io_module_separate());
    if (maps("kestrun-io.so")) GTEST_SKIP() << "an earlier test of this process opened the module";
    for (const char* library : {"libcurl", "libarchive", "libsecret", "libgio", "libcrypto", "libicui18n"})
        EXPECT_FALSE(maps(library)) << library << " is mapped before the first call";

    EXPECT_EQ(url_host("http://Example.COM:8080/path"), "example.com");

    EXPECT_TRUE(maps("kestrun-io.so"));
    for (const char* library : {"libcurl", "libarchive", "libsecret", "libgio", "libcrypto", "libicui18n"})
        EXPECT_TRUE(maps(library)) << library << " is not mapped after the first call";
    EXPECT_TRUE(load_io_module());
    EXPECT_EQ(resolve_url("http://a.test/x/y", "../z"), "http://a.test/z");
}

TEST(OpenedIoModule, AnArchiveIsWrittenAndReadBackThroughTheModule) {
    const std::map<std::string, std::string> members = {
        {"agents/main/MEMORY.md", "# notes\n"}, {"agents/main/sessions/a.jsonl", std::string(70000, 'x')}};
    account::MemoryArchiveWriter writer;
    for (const auto& [name, data] : members) ASSERT_TRUE(writer.add(name, data));
    auto bytes = writer.finish();
    ASSERT_TRUE(bytes) << bytes.error();

    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    ASSERT_NE(reader, nullptr);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    ASSERT_EQ(archive_read_open_memory(reader.get(), bytes->data(), bytes->size()), ARCHIVE_OK)
        << archive_error_string(reader.get());
    std::map<std::string, std::string> read;
    struct archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        std::string data(static_cast<size_t>(archive_entry_size(entry)), '\0');
        ASSERT_EQ(archive_read_data(reader.get(), data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
        read[archive_entry_pathname(entry)] = data;
    }
    EXPECT_EQ(read, members);
}

}  // namespace
}  // namespace kestrun::platform
