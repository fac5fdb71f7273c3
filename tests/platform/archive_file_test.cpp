// The archive facility: the one entry-name rule on both separators, archives written and
// read back (tar.gz and ZIP, in memory and through a sink), and unpacking that keeps every
// entry inside its folder: escaping names, link entries and links met on the way refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/archive_file.h"
#include "support/bytes_reader.h"
#include "support/raw_archive.h"
#include "support/test_env.h"

namespace kestrun::platform {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::slurp;
using kestrun::testing::write_text;

// Names are judged by their text, not by where they would resolve: "a/.." is refused although it
// leads back to the folder itself. Only a whole ".." component counts, so "..." and "a/..b/c"
// pass. A colon is refused as the second character, even after a digit as in "1:", while
// "10:30.md" has it third and passes. The empty name is refused too.
TEST(ArchiveEntryName, StaysInsideOnlyWithoutRootDriveOrParentOnEitherSeparator) {
    struct Case {
        const char* name;
        bool inside;
    };
    const Case cases[] = {
        {"a.txt", true},           {"bin/qemu.exe", true},  {"a\\b.txt", true},       {"10:30.md", true},
        {"x..y", true},            {"v1..v2/diff.md", true}, {"./a", true},           {"a/", true},
        {"...", true},             {"a/..b/c", true},        {"", false},             {"/etc/passwd", false},
        {"\\windows\\x", false},   {"C:x.txt", false},       {"c:\\x.txt", false},    {"1:", false},
        {"..", false},             {"../x", false},          {"..\\x", false},        {"a/../../x", false},
        {"a\\..\\..\\x", false},   {"a/b\\..", false},       {"a/..", false},         {"a\\../b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_entry_name_stays_inside(c.name), c.inside) << c.name;
}

// Unlike the check above, splitting knows only the slash: "a\\b/c" gives two components, the first
// still holding its backslash. "." gives an empty list, so a caller must be ready for a name with
// no components.
TEST(ArchiveEntryName, ComponentsSplitAtSlashWithoutDotsOrEmptyOnes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"a.txt", {"a.txt"}},        {"a/./b//c", {"a", "b", "c"}}, {"./a/", {"a"}},
        {"a\\b/c", {"a\\b", "c"}},   {".", {}},                     {"10:30/x..y", {"10:30", "x..y"}},
    };
    for (const auto& [name, parts] : cases) EXPECT_EQ(archive_entry_components(name), parts) << name;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Each member's size is declared before its data, and finish() comes last; without a sink it
// returns the whole archive. TRY hands the first error to the caller, so a failed step leaves no
// partial result.
Result<std::string> write_archive(ArchiveOutput output, const Members& members) {
    ArchiveWriter writer(output);
    for (const auto& [name, data] : members) {
        TRY(writer.begin_file(name, data.size(), 0));
        TRY(writer.write(data));
    }
    return writer.finish();
}

// Every entry of an archive: its name, and its data or the kind of entry it is.
std::map<std::string, std::string> read_all(ArchiveReader& reader) {
    std::map<std::string, std::string> read;
    for (;;) {
        auto entry = reader.next();
        EXPECT_TRUE(entry) << entry.error();
        // Stops on an error as well as at the end of the archive, which is an empty optional
        // inside a good result.
        if (!entry || !*entry) break;
        std::string data;
        // An empty piece ends the data. A read error ends the loop too, without a report of its
        // own, so it shows only as shortened data when the caller compares the map.
        for (auto piece = reader.read(); piece && !piece->empty(); piece = reader.read()) data += *piece;
        if ((*entry)->type != ArchiveEntryType::File) data = "(not a file)";
        // Checked after the type, so a link entry reads as "(a link)" whatever type it carries.
        if ((*entry)->hard_link || (*entry)->symbolic_link) data = "(a link)";
        read[(*entry)->name] = data;
    }
    return read;
}

TEST(ArchiveWriter, WhatItWritesReadsBackInEitherFormatWholeOrStreamed) {
    // The extra 17 bytes keep the size off a multiple of the piece, so the last piece is a short
    // one.
    const std::string large(3 * kArchivePiece + 17, 'x');  // more than one piece each way
    // The binary member gives its length of 3 because its first byte is NUL, which would otherwise
    // end the string at once. The deep name has 5 + 120 + 4 = 129 characters, more than the
    // 100-byte name field of a tar header.
    const Members members = {{"a.txt", "alpha"}, {"folder/b.bin", std::string("\0\1\2", 3)},
                             {"empty", ""},      {"deep/" + std::string(120, 'n') + ".txt", large}};
    const std::map<std::string, std::string> expected(members.begin(), members.end());
    for (auto [output, input] : {std::pair{ArchiveOutput::GzipTar, ArchiveInput::GzipTar},
                                 std::pair{ArchiveOutput::Zip, ArchiveInput::TarOrZip}}) {
        auto bytes = write_archive(output, members);
        ASSERT_TRUE(bytes) << bytes.error();
        auto reader = kestrun::testing::reader_over_bytes(*bytes, input);
        ASSERT_TRUE(reader) << reader.error();
        EXPECT_EQ(read_all(*reader), expected);

        // Through a sink: the same bytes, handed over in blocks, nothing kept.
        std::string streamed;
        ArchiveWriter writer(output, [&](std::string_view block) -> Status {
            streamed.append(block);
            return {};
        });
        for (const auto& [name, data] : members) {
            ASSERT_TRUE(writer.begin_file(name, data.size(), 0));
            ASSERT_TRUE(writer.write(data));
        }
        auto rest = writer.finish();
        ASSERT_TRUE(rest) << rest.error();
        EXPECT_EQ(*rest, "");
        // Holds only while writing the same members twice gives the same bytes, so nothing that
        // varies between runs, such as the current time, may enter the archive.
        EXPECT_EQ(streamed, *bytes);

        // A stream read in small pieces reads the same.
        size_t offset = 0;
        auto pieces = ArchiveReader::open_stream(
            [&]() -> Result<std::string_view> {
                // At the end offset equals the size, where substr is still valid and gives an
                // empty view; that empty piece tells the reader the stream is over. The views
                // point into bytes, which outlives the reader.
                const auto piece = std::string_view(*bytes).substr(offset, 1000);
                offset += piece.size();
                return piece;
            },
            input);
        ASSERT_TRUE(pieces) << pieces.error();
        EXPECT_EQ(read_all(*pieces), expected);
    }
}

TEST(ArchiveWriter, ASinkFailureIsTheCauseAndOverlongDataIsRefused) {
    ArchiveWriter refusing(ArchiveOutput::GzipTar, [](std::string_view) -> Status { return fail("disk full"); });
    auto begun = refusing.begin_file("a.txt", 1, 0);
    // The sink's error may surface as early as begin_file or as late as finish, depending on when
    // a block is handed over, so whichever failed first is taken.
    auto ended = begun ? refusing.finish() : Result<std::string>(std::unexpected(begun.error()));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "disk full");

    ArchiveWriter writer(ArchiveOutput::GzipTar);
    // Two bytes are declared and three written, so the write must be refused.
    ASSERT_TRUE(writer.begin_file("a.txt", 2, 0));
    EXPECT_FALSE(writer.write("abc"));
}

TEST(ArchiveReader, ASourceFailureAndAnArchiveCutShortAreTexts) {
    auto failing = ArchiveReader::open_stream([]() -> Result<std::string_view> { return fail("no more bytes"); },
                                              ArchiveInput::GzipTar);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), "no more bytes");

    // Cut short, the archive fails wherever the reader notices (opening reads ahead).
    auto bytes = write_archive(ArchiveOutput::GzipTar, {{"a.txt", std::string(100000, 'a')}});
    ASSERT_TRUE(bytes);
    const std::string cut = bytes->substr(0, bytes->size() / 2);
    // A lambda gives TRY a function with a Result to return from, as the test body is void.
    // Opening, stepping and reading thus all end in the same failure value.
    auto failure = [&]() -> Result<std::string> {
        auto reader = TRY(kestrun::testing::reader_over_bytes(cut, ArchiveInput::GzipTar));
        while (TRY(reader.next())) {
            // The data has to be drained, since the cut may be noticed only while reading it.
            // Reaching the return below would mean that the cut went unnoticed, which the
            // assertion after it catches.
            while (!TRY(reader.read()).empty()) {
            }
        }
        return "";
    }();
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error(), "truncated gzip input");
}

// A tar entry of any type, made by hand (the facility writes regular files only).
std::string tar_header(const std::string& name, char type, const std::string& link, size_t size) {
    std::string h(512, '\0');
    // Copies without a length check, so a name must fit the 100 bytes before the mode field.
    auto put = [&](size_t at, const std::string& text) { std::copy(text.begin(), text.end(), h.begin() + at); };
    auto octal = [](size_t value, int width) {
        char text[16];
        // Writes width - 1 digits and leaves the field's last byte as the NUL already there:
        // octal(0644, 8) gives "0000644".
        std::snprintf(text, sizeof text, "%0*zo", width - 1, value);
        return std::string(text);
    };
    put(0, name);
    put(100, octal(0644, 8));
    put(108, octal(0, 8));
    put(116, octal(0, 8));
    put(124, octal(size, 12));
    put(136, octal(0, 12));
    // The checksum is taken with its own field filled with spaces, so these must be in place
    // before the sum and every other field must be written by then. The six digits put afterwards
    // replace the first six spaces.
    put(148, std::string(8, ' '));
    h[156] = type;
    put(157, link);
    // The literal is split because "\000" in one piece would be read as a single octal escape. The
    // explicit length keeps the NUL and both zeros: 6 + 2 = 8 bytes.
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7));
    return h;
}

struct TarEntry {
    std::string name;
    std::string data;
    char type = '0';
    std::string link = {};
};

std::string tar_of(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const auto& e : entries) {
        out += tar_header(e.name, e.type, e.link, e.data.size());
        // Pads the data to a full 512-byte block: 7 bytes get 505 zeros, and the outer remainder
        // makes empty data get none rather than 512.
        out += e.data + std::string((512 - e.data.size() % 512) % 512, '\0');
    }
    return out + std::string(1024, '\0');
}

class ArchiveUnpack : public kestrun::testing::ScratchEnv {
protected:
    fs::path folder() const { return root / "unpacked"; }

    // Stands beside the unpacked folder, not in it, so it never shows up in tree(). A second call
    // in the same test overwrites it.
    fs::path archive_file(const std::string& bytes) const {
        const auto path = root / "archive.tar";
        write_text(path, bytes);
        return path;
    }

    // Every path below `top`, relative and sorted.
    static std::vector<std::string> tree(const fs::path& top) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(top)) {
            names.push_back(fs::relative(entry.path(), top).generic_string());
        }
        // Directory iteration has no fixed order, so the names are sorted to be comparable.
        std::ranges::sort(names);
        return names;
    }

    std::expected<void, UnpackFailure> unpack(const std::string& bytes) {
        UnpackRules rules;
        // Names are copied into the fixture in archive order, and they add up if a test unpacks
        // more than once.
        rules.skipped = [this](std::string_view name) { skipped.emplace_back(name); };
        return unpack_archive(archive_file(bytes), folder(), ArchiveInput::TarOrZip, rules);
    }

    std::vector<std::string> skipped;
};

TEST_F(ArchiveUnpack, FoldersAndFilesComeOutInsideAndEscapesAndLinksAreSkipped) {
    const std::vector<TarEntry> entries = {
        {"bin/", "", '5'},
        {"bin/tool", "program"},
        {"share/doc/readme.txt", "read me"},
        {"./dot.txt", "dot"},
        {"twice.txt", "first"},
        {"twice.txt", "second"},
        {"../escape.txt", "out"},
        {"share/../../escape.txt", "out"},
        {"share\\..\\..\\escape.txt", "out"},
        {"/absolute.txt", "out"},
        {"C:drive.txt", "out"},
        {"link-out", "", '2', "../.."},
        {"hard-out", "", '1', "../escape.txt"},
        {"fifo", "", '6'},
    };
    auto unpacked = unpack(tar_of(entries));
    ASSERT_TRUE(unpacked) << unpacked.error().text << unpacked.error().error.message();
    // "share" and "share/doc" have no entries of their own; they come from the path of the readme.
    // "./dot.txt" loses its leading dot component.
    EXPECT_EQ(tree(folder()), (std::vector<std::string>{"bin", "bin/tool", "dot.txt", "share", "share/doc",
                                                        "share/doc/readme.txt", "twice.txt"}));
    EXPECT_EQ(slurp(folder() / "bin/tool"), "program");
    EXPECT_EQ(slurp(folder() / "share/doc/readme.txt"), "read me");
    EXPECT_EQ(slurp(folder() / "twice.txt"), "second");
    // (libarchive on Windows gives a tar name's backslashes as slashes)
    for (auto& name : skipped) std::ranges::replace(name, '\\', '/');
    // The doubled name is no repeat: the second is the entry spelled with backslashes, made equal
    // by the replacement above.
    EXPECT_EQ(skipped, (std::vector<std::string>{"../escape.txt", "share/../../escape.txt", "share/../../escape.txt",
                                                 "/absolute.txt", "C:drive.txt", "link-out", "hard-out", "fifo"}));
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    EXPECT_FALSE(fs::exists(root / "absolute.txt"));
}

TEST_F(ArchiveUnpack, ALinkOnAnEntrysWayFailsTheUnpackingAndNothingLandsOutside) {
    fs::create_directories(folder());
    fs::create_directories(root / "outside");
    std::error_code made;
    // The link is already on disk instead of coming from the archive. A link entry is merely
    // skipped, but a link on the way stops the unpacking: first.txt stays and last.txt is never
    // reached.
    fs::create_directory_symlink(root / "outside", folder() / "share", made);
    if (made) GTEST_SKIP() << "this system makes no folder links here: " << made.message();

    auto unpacked = unpack(tar_of({{"first.txt", "1"}, {"share/planted.txt", "out"}, {"last.txt", "2"}}));
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().step, UnpackStep::Create);
    EXPECT_EQ(unpacked.error().name, "share/planted.txt");
    EXPECT_TRUE(unpacked.error().error) << "the system's error";
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(slurp(folder() / "first.txt"), "1");
    EXPECT_FALSE(fs::exists(folder() / "last.txt"));
}

TEST_F(ArchiveUnpack, EachFailureNamesItsStep) {
    auto missing = unpack_archive(root / "no-such.tar", folder(), ArchiveInput::TarOrZip, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().step, UnpackStep::Open);
    EXPECT_FALSE(missing.error().text.empty());

    // A ZIP archive cut short after its one entry: libarchive fails at the next header
    // without a message of its own.
    auto broken = unpack(kestrun::testing::raw_zip_cut_after_entry("a.txt", "bios"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().step, UnpackStep::Header);
    EXPECT_EQ(broken.error().text, "unknown archive error");
    // What was unpacked before the failure stays in place, so a failed unpacking can leave files
    // behind.
    EXPECT_EQ(slurp(folder() / "a.txt"), "bios");
}

}  // namespace
}  // namespace kestrun::platform
