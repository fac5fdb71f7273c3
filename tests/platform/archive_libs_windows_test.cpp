// The libraries the Windows build links for archives and for the stored page, working in a
// Windows program: libarchive (tar with gzip, zip with deflate, both through zlib) and the
// Brotli decoder (platform-windows/libraries.cmake, scripts/windows-deps).
#include <archive.h>
#include <archive_entry.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    std::string content;
};

// The first entry compresses well: an archive smaller than it shows gzip/deflate ran.
const std::vector<Entry> kEntries = {
    {"memory/notes.md", std::string(8192, 'k') + "\nend\n"},
    {"memory/sub/empty.txt", ""},
};

using Archive = std::unique_ptr<archive, int (*)(archive*)>;

std::string write_archive(int (*set_format)(archive*), int (*add_filter)(archive*), const char* options) {
    Archive writer(archive_write_new(), archive_write_free);
    // ARCHIVE_OK, not ARCHIVE_WARN: a warning would mean an outside program stands in for zlib.
    EXPECT_EQ(set_format(writer.get()), ARCHIVE_OK);
    if (add_filter) {
        EXPECT_EQ(add_filter(writer.get()), ARCHIVE_OK) << archive_error_string(writer.get());
    }
    EXPECT_EQ(archive_write_set_options(writer.get(), options), ARCHIVE_OK) << archive_error_string(writer.get());
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    std::vector<char> buffer(64 * 1024);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    for (const auto& e : kEntries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << archive_error_string(writer.get());
        EXPECT_EQ(archive_write_data(writer.get(), e.content.data(), e.content.size()),
                  static_cast<la_ssize_t>(e.content.size()));
    }
    EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK) << archive_error_string(writer.get());
    return std::string(buffer.data(), used);
}

TEST(ArchiveLibsWindows, TarGzAndZipWrittenInMemoryReadBackWhole) {
    struct Case {
        const char* what;
        int (*set_format)(archive*);
        int (*add_filter)(archive*);
        const char* options;
        int filter;                 // the outer filter the reader finds
        const char* format_prefix;  // archive_format_name of the entries read back
    };
    const Case cases[] = {
        {"tar.gz", archive_write_set_format_gnutar, archive_write_add_filter_gzip,
         "gzip:compression-level=6,gzip:!timestamp", ARCHIVE_FILTER_GZIP, "GNU tar"},
        {"zip", archive_write_set_format_zip, nullptr, "zip:compression=deflate,zip:compression-level=6",
         ARCHIVE_FILTER_NONE, "ZIP 2.0 (deflation)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = write_archive(c.set_format, c.add_filter, c.options);
        ASSERT_FALSE(bytes.empty());
        EXPECT_LT(bytes.size(), kEntries[0].content.size() / 4);

        Archive reader(archive_read_new(), archive_read_free);
        archive_read_support_filter_gzip(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_zip(reader.get());
        ASSERT_EQ(archive_read_open_memory(reader.get(), bytes.data(), bytes.size()), ARCHIVE_OK)
            << archive_error_string(reader.get());
        archive_entry* entry = nullptr;
        for (const auto& e : kEntries) {
            ASSERT_EQ(archive_read_next_header(reader.get(), &entry), ARCHIVE_OK) << archive_error_string(reader.get());
            EXPECT_EQ(archive_entry_pathname(entry), e.name);
            EXPECT_TRUE(std::string(archive_format_name(reader.get())).starts_with(c.format_prefix))
                << archive_format_name(reader.get());
            std::string content(e.content.size() + 1, '\0');
            const auto got = archive_read_data(reader.get(), content.data(), content.size());
            ASSERT_GE(got, 0) << archive_error_string(reader.get());
            content.resize(static_cast<size_t>(got));
            EXPECT_EQ(content, e.content);
        }
        EXPECT_EQ(archive_read_next_header(reader.get(), &entry), ARCHIVE_EOF);
        EXPECT_EQ(archive_filter_code(reader.get(), 0), c.filter);
    }
}

TEST(ArchiveLibsWindows, BrotliDecodesAStreamMadeOnLinux) {
    // BrotliEncoderCompress(quality 11, window 22, text mode) of the text below, by Debian's
    // libbrotlienc on Linux, as the page's build tool compresses the page: back references
    // and words of the built-in dictionary.
    const std::string text = "<!doctype html><title>Kestrun</title><p>Kestrun Kestrun Kestrun Kestrun</p>\n";
    const std::vector<uint8_t> stream = {
        0x1b, 0x4b, 0x00, 0x00, 0x8c, 0xd4, 0x61, 0xcd, 0x9d, 0x07, 0x72, 0xca, 0x91, 0x46, 0x10, 0x58, 0xc2,
        0x69, 0x6b, 0xff, 0x1f, 0x2f, 0xb0, 0x01, 0x07, 0x4e, 0x81, 0x66, 0x14, 0xcd, 0xc3, 0xc6, 0x18, 0xf8,
        0xbc, 0x45, 0x67, 0xb5, 0x0a, 0x73, 0xe5, 0xbd, 0xf9, 0x10, 0x59, 0x1f, 0x64, 0xde, 0xd4, 0x01,
    };
    std::string decoded(text.size() * 2, '\0');
    size_t size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(stream.size(), stream.data(), &size, reinterpret_cast<uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    decoded.resize(size);
    EXPECT_EQ(decoded, text);

    // A cut stream is an error, not a shorter text.
    size = text.size() * 2;
    EXPECT_NE(BrotliDecoderDecompress(stream.size() - 1, stream.data(), &size, reinterpret_cast<uint8_t*>(decoded.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
}

}  // namespace
