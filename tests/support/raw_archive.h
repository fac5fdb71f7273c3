#pragma once
// Archives made and read by libarchive itself, for tests: entries the panel's own writer
// would never make (names that leave the folder, links, a FIFO, a hard link), formats it
// does not write (pax, a ZIP of one streamed member, a ZIP cut short), and a reading that
// does not go through the code under test. The tests' one door to libarchive.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::testing {

enum class RawKind { File, Folder, SymbolicLink, HardLink, Fifo, Other };

struct RawEntry {
    std::string name;
    std::string data;  // a File's bytes; nothing else has any
    RawKind kind = RawKind::File;
    std::string link = {};  // a symbolic link's target or a hard link's source
    unsigned mode = 0644;
};

enum class RawFormat {
    GnuTarGz,  // GNU tar, gzip-compressed
    PaxTarGz,  // POSIX tar (pax where a name needs it), gzip-compressed
    Zip,       // ZIP, Deflate at libarchive's default level
};

// `entries` in `format`, in order, written as they are whatever their names say.
std::string raw_archive(RawFormat format, const std::vector<RawEntry>& entries);

// A ZIP (Deflate at level 9) of the one file `name`: `head`, `block` `count` times, `tail`,
// handed over a block at a time (a member far larger than the memory it takes to make).
std::string raw_zip_repeating(std::string_view name, std::string_view head, std::string_view block, std::size_t count,
                              std::string_view tail);

// A ZIP archive of one stored entry that ends two bytes into what follows it, written by
// hand: libarchive fails at the next entry without a message of its own.
std::string raw_zip_cut_after_entry(const std::string& name, const std::string& data);

struct RawReadEntry {
    std::string name;
    std::string data;
    RawKind kind = RawKind::Other;
    unsigned mode = 0;  // the permission bits
    long long mtime = 0, uid = 0, gid = 0;
};

// The entries of a tar (plain or compressed) or ZIP archive with their data; a failure to
// read is a test failure (and ends the list).
std::vector<RawReadEntry> raw_entries(const std::string& bytes);

// What a gzip stream holds.
std::string raw_gunzip(const std::string& bytes);

}  // namespace kestrun::testing
