// The archive writer's output read back by libarchive itself, on every system: the gzip and tar
// framing, and each entry's name, fields and bytes. (memory_archive_linux_test.cpp holds
// the system tar's view of the same archive.)
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "account/memory_archive.h"
#include "archive_helpers.h"
#include "support/raw_archive.h"

namespace kestrun::account {
namespace {

using testing::build_memory_archive;
using testing::kLongMemberName;
using kestrun::testing::raw_entries;
using kestrun::testing::raw_gunzip;
using kestrun::testing::RawKind;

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
    const auto tar = raw_gunzip(bytes);
    EXPECT_EQ(tar.size(), 512u * (2 + 3 + 4 + 1 + 2) + 1024u);
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8)) << "GNU magic and version";
    EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));

    const auto entries = raw_entries(bytes);
    ASSERT_EQ(entries.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& e = entries[i];
        EXPECT_EQ(e.name, members[i].first);
        EXPECT_TRUE(e.data == members[i].second) << e.name;
        EXPECT_EQ(e.kind, RawKind::File) << e.name;
        EXPECT_EQ(e.mode, 0644u) << e.name;
        EXPECT_EQ(std::make_tuple(e.mtime, e.uid, e.gid), std::make_tuple(0LL, 0LL, 0LL)) << e.name;
    }
}

TEST(MemoryArchiveRoundTrip, EmptyArchiveIsTwoZeroBlocks) {
    const auto bytes = build_memory_archive({});
    EXPECT_EQ(raw_gunzip(bytes), std::string(1024, '\0'));
    EXPECT_TRUE(raw_entries(bytes).empty());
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
