// The ZIP archive of workspace files, read back entry by entry.
#include <gtest/gtest.h>

#include <clocale>
#include <ctime>

#include "base/base64.h"
#include "platform/archive_file.h"
#include "support/bytes_reader.h"
#include "support/raw_archive.h"
#include "workspace/workspace_files.h"
#include "workspace_fixture.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceZip : public testing::WorkspaceEnv {};

// The central directory's compression method, DOS time and DOS date of every entry.
struct CentralRecord {
    int method;
    int dos_time;
    int dos_date;
    bool operator==(const CentralRecord&) const = default;
};
std::vector<CentralRecord> central_records(const std::string& zip) {
    auto u16 = [&](size_t at) { return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8; };
    std::vector<CentralRecord> records;
    for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
        records.push_back({u16(at + 10), u16(at + 12), u16(at + 14)});
    return records;
}

time_t local_1980() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TEST_F(WorkspaceZip, PacksFilesFlatWithCountedNamesFixedTimeModeAndDeflate) {
    const std::string big(20000, 'z');
    testing::write_text(ws() / "one" / "report.pdf", "first");
    testing::write_text(ws() / "two" / "report.pdf", "second");
    testing::write_text(ws() / "three" / "report.pdf", big);
    testing::write_text(ws() / "one" / "a.txt", "a1");
    testing::write_text(ws() / "two" / "a.txt", "a2");
    testing::write_text(ws() / "b", "bee");
    std::vector<std::string> paths;
    for (const char* p : {"one/report.pdf", "two/report.pdf", "three/report.pdf", "one/a.txt", "two/a.txt", "b"})
        paths.push_back((ws() / p).string());

    auto zipped = zip_workspace_files(paths, "../../files-20250305140709.zip");
    ASSERT_TRUE(zipped) << zipped.error();
    EXPECT_EQ(zipped->filename, "../../files-20250305140709.zip") << "only echoed";
    EXPECT_EQ(zipped->mime_type, "application/zip");
    const std::string zip = *decode_base64(zipped->data_base64);
    EXPECT_EQ(zipped->size, zip.size());
    EXPECT_LT(zip.size(), big.size() / 10) << "compressed";
    EXPECT_FALSE(fs::exists(root / "files-20250305140709.zip")) << "nothing written to disk";

    const auto entries = kestrun::testing::raw_entries(zip);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"report.pdf", "first"}, {"report-1.pdf", "second"}, {"report-2.pdf", big},
        {"a.txt", "a1"},         {"a-1.txt", "a2"},          {"b", "bee"}};
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].first);
        EXPECT_EQ(entries[i].data, expected[i].second) << entries[i].name;
        EXPECT_EQ(entries[i].mode, 0644u) << entries[i].name;
        EXPECT_EQ(entries[i].mtime, local_1980()) << entries[i].name;
    }
    // Deflate (8), 00:00:00, 1980-01-01 in the DOS fields every reader uses.
    EXPECT_EQ(central_records(zip), std::vector<CentralRecord>(6, CentralRecord{8, 0, (0 << 9) | (1 << 5) | 1}));
}

// A panel that keeps the "C" locale (the browser mode) writes a non-ASCII name as UTF-8
// with the ZIP's UTF-8 flag (bit 11), so other readers show it as it is, and reads it back
// as the same bytes; so does a pax name.
TEST_F(WorkspaceZip, NonAsciiNamesAreUtf8WhateverTheLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    const std::string name = "\xC4\xB0stanbul \xC4\xB1l\xC4\xB1k.txt";  // "İstanbul ılık.txt"
    testing::write_text(ws() / name, "sıcak");
    auto zipped = zip_workspace_files({(ws() / name).string()}, "x.zip");
    ASSERT_TRUE(zipped) << zipped.error();
    const std::string zip = *decode_base64(zipped->data_base64);
    auto u16 = [&](size_t at) { return static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8; };
    const auto local = zip.find("PK\x03\x04");
    const auto central = zip.find("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    EXPECT_TRUE(u16(local + 6) & 0x800) << "local header's flags " << u16(local + 6);
    EXPECT_TRUE(u16(central + 8) & 0x800) << "central record's flags " << u16(central + 8);
    EXPECT_EQ(zip.substr(central + 46, u16(central + 28)), name);

    const auto pax = kestrun::testing::raw_archive(kestrun::testing::RawFormat::PaxTarGz, {{name, "x"}});
    for (const auto& [bytes, input] : {std::pair{zip, platform::ArchiveInput::TarOrZip},
                                       std::pair{pax, platform::ArchiveInput::GzipTar}}) {
        auto reader = kestrun::testing::reader_over_bytes(bytes, input);
        ASSERT_TRUE(reader) << reader.error();
        auto entry = reader->next();
        ASSERT_TRUE(entry && *entry) << (entry ? "no entry" : entry.error());
        EXPECT_EQ((*entry)->name, name);
        EXPECT_EQ((*entry)->warning, "");
    }
}

TEST_F(WorkspaceZip, AnEmptyListOrAMissingFileGivesNoArchive) {
    EXPECT_EQ(zip_workspace_files({}, "x.zip").error(), "No files to zip");
    testing::write_text(ws() / "a.txt", "a");
    const std::string missing = (ws() / "missing.txt").string();
    EXPECT_EQ(zip_workspace_files({(ws() / "a.txt").string(), missing}, "x.zip").error(),
              "File not found: " + missing + " (No such file or directory)");
    EXPECT_EQ(zip_workspace_files({ws().string()}, "x.zip").error(),
              "Failed to read " + ws().string() + ": Is a directory");
}

// Files of the same name from different folders are told apart in the archive.
TEST_F(WorkspaceZip, ClashingNamesAreCountedPerNameBeforeTheLastExtension) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"report.pdf", "report.pdf", "report.pdf"}, {"report.pdf", "report-1.pdf", "report-2.pdf"}},
        {{"a.txt", "a.txt", "b"}, {"a.txt", "a-1.txt", "b"}},
        {{"b", "b", "b"}, {"b", "b-1", "b-2"}},
        {{"a.tar.gz", "a.tar.gz"}, {"a.tar.gz", "a.tar-1.gz"}},
        {{".env", ".env"}, {".env", ".env-1"}},
        {{"x.pdf", "y.pdf", "x.pdf"}, {"x.pdf", "y.pdf", "x-1.pdf"}},
        // A file named like a variant never shares a name with one.
        {{"report.pdf", "report.pdf", "report-1.pdf"}, {"report.pdf", "report-1.pdf", "report-1-1.pdf"}},
        {{"report-1.pdf", "report.pdf", "report.pdf"}, {"report-1.pdf", "report.pdf", "report-2.pdf"}},
        {{"b-1", "b", "b", "b-1"}, {"b-1", "b", "b-2", "b-1-1"}},
    };
    int folder = 0;
    for (const auto& c : cases) {
        std::vector<std::string> paths;
        for (const auto& name : c.names) {
            const auto path = ws() / std::to_string(folder++) / name;
            testing::write_text(path, name);
            paths.push_back(path.string());
        }
        auto zipped = zip_workspace_files(paths, "x.zip");
        ASSERT_TRUE(zipped) << zipped.error();
        std::vector<std::string> names;
        for (const auto& entry : kestrun::testing::raw_entries(*decode_base64(zipped->data_base64)))
            names.push_back(entry.name);
        EXPECT_EQ(names, c.expected) << c.names.front();
    }
}

}  // namespace
}  // namespace kestrun::workspace
