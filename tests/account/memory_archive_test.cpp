// The archive writer's output read back by libarchive, on every system: the gzip and tar
// framing, and each entry's name, fields and bytes. (memory_archive_linux_test.cpp holds
// the system tar's view of the same archive.)
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "account/memory_archive.h"
#include "archive_helpers.h"

namespace kestrun::account {
namespace {

using testing::build_memory_archive;
using testing::kLongMemberName;

struct ReadEntry {
    std::string name;
    std::string data;
    unsigned type;
    int perm;
    long long mtime, uid, gid;
};

// The gzip stream's contents (the tar stream) when `as_tar` is false, else its entries.
struct ReadBack {
    std::string raw;
    std::vector<ReadEntry> entries;
};

ReadBack read_back(const std::string& bytes, bool as_tar) {
    ReadBack out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    if (as_tar) {
        archive_read_support_format_tar(a);
    } else {
        archive_read_support_format_raw(a);
    }
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string data;
        char buffer[8192];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(n, 0) << archive_error_string(a);
        if (!as_tar) {
            out.raw = std::move(data);
            break;
        }
        out.entries.push_back({archive_entry_pathname(entry), std::move(data), archive_entry_filetype(entry),
                               static_cast<int>(archive_entry_perm(entry)), archive_entry_mtime(entry),
                               archive_entry_uid(entry), archive_entry_gid(entry)});
    }
    archive_read_free(a);
    return out;
}

TEST(MemoryArchiveRoundTrip, EntriesComeBackWithTheirNamesFieldsAndBytes) {
    const std::vector<std::pair<std::string, std::string>> members = {
        {"workspace/MEMORY.md", "# memory\n"},
        {"workspace/memory/2024/notes.md", std::string(700, 'x')},
        {kLongMemberName, "{}\n"},
        {"agents/main/sessions/empty.json", ""},
        {"workspace/memory/caf\xc3\xa9 \xe2\x98\x95.md", std::string("\x00\xff bytes", 8)},
    };
    const auto bytes = build_memory_archive(members);

    // A minimal gzip header: deflate, no flags (so no file name), modification time 0.
    ASSERT_GE(bytes.size(), 10u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));

    // The tar stream: one header block and padded data per entry (the long name adds its
    // own header and name block), then exactly two zero blocks.
    const auto tar = read_back(bytes, false).raw;
    EXPECT_EQ(tar.size(), 512u * (2 + 3 + 4 + 1 + 2) + 1024u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8)) << "GNU magic and version";
    EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));

    const auto entries = read_back(bytes, true).entries;
    ASSERT_EQ(entries.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& e = entries[i];
        EXPECT_EQ(e.name, members[i].first);
        EXPECT_TRUE(e.data == members[i].second) << e.name;
        EXPECT_EQ(e.type, static_cast<unsigned>(AE_IFREG)) << e.name;
        EXPECT_EQ(e.perm, 0644) << e.name;
        EXPECT_EQ(std::make_tuple(e.mtime, e.uid, e.gid), std::make_tuple(0LL, 0LL, 0LL)) << e.name;
    }
}

TEST(MemoryArchiveRoundTrip, EmptyArchiveIsTwoZeroBlocks) {
    const auto bytes = build_memory_archive({});
    EXPECT_EQ(read_back(bytes, false).raw, std::string(1024, '\0'));
    EXPECT_TRUE(read_back(bytes, true).entries.empty());
}

// Block by block to a sink, entries written in pieces: the same bytes as built whole.
TEST(MemoryArchiveRoundTrip, TheStreamedArchiveIsTheWholeOne) {
    const std::string big(300000, 'b');
    std::string streamed;
    MemoryArchiveWriter writer([&](std::string_view piece) -> Status {
        streamed.append(piece);
        return {};
    });
    ASSERT_TRUE(writer.begin_entry("workspace/MEMORY.md", big.size()));
    for (size_t at = 0; at < big.size(); at += 65536) ASSERT_TRUE(writer.write("workspace/MEMORY.md", big.substr(at, 65536)));
    ASSERT_TRUE(writer.add(kLongMemberName, "{}\n"));
    auto none = writer.finish();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(streamed == build_memory_archive({{"workspace/MEMORY.md", big}, {kLongMemberName, "{}\n"}}));
}

}  // namespace
}  // namespace kestrun::account
