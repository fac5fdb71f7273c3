/*
 * Builds archives in memory and reads them back through libarchive, so that tests can make odd
 * entries and check results independently. The writing functions share open_writer(), which sends
 * libarchive's output through collect() into a string; one ZIP is put together byte by byte
 * instead. The reading functions open a string as the archive and drain each entry with
 * read_data(). Failures that are checked become test failures rather than exceptions, so a caller
 * still gets whatever was written or read until then.
 */
#include "support/raw_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace kestrun::testing {
namespace {

using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Entry = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// `sink` is the string given to archive_write_open(). Returning the full length tells libarchive
// that the whole block was taken.
la_ssize_t collect(struct archive*, void* sink, const void* buffer, size_t length) {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// A writer that appends the archive to `out`, its last block not padded, with libarchive's
// `options` ("" for none).
Writer open_writer(RawFormat format, std::string& out, const char* options = "") {
    // The writer keeps a pointer to `out`, so the string must outlive it and stay in place until
    // the archive is closed.
    Writer a(archive_write_new(), archive_write_free);
    switch (format) {
        case RawFormat::GnuTarGz:
            archive_write_set_format_gnutar(a.get());
            archive_write_add_filter_gzip(a.get());
            break;
        case RawFormat::PaxTarGz:
            archive_write_set_format_pax_restricted(a.get());
            archive_write_add_filter_gzip(a.get());
            break;
        case RawFormat::Zip:
            archive_write_set_format_zip(a.get());
            break;
    }
    // Options come after the format, since a name such as "zip:compression" addresses a module
    // that must already be set up.
    if (*options != '\0') {
        EXPECT_EQ(archive_write_set_options(a.get(), options), ARCHIVE_OK) << options;
    }
    archive_write_set_bytes_in_last_block(a.get(), 1);
    EXPECT_EQ(archive_write_open(a.get(), &out, nullptr, collect, nullptr), ARCHIVE_OK) << archive_error_string(a.get());
    return a;
}

// Hard links, plain files and Other all become regular files. An Other entry therefore comes back
// from a tar as an empty File.
unsigned file_type(RawKind kind) {
    switch (kind) {
        case RawKind::Folder: return AE_IFDIR;
        case RawKind::SymbolicLink: return AE_IFLNK;
        case RawKind::Fifo: return AE_IFIFO;
        default: return AE_IFREG;  // a hard link is a regular file's header naming its source
    }
}

RawKind kind_of(struct archive_entry* entry) {
    // Asked first, because a hard link's file type can be that of a regular file and would
    // otherwise read as File.
    if (archive_entry_hardlink(entry) != nullptr) return RawKind::HardLink;
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return RawKind::File;
        case AE_IFDIR: return RawKind::Folder;
        case AE_IFLNK: return RawKind::SymbolicLink;
        case AE_IFIFO: return RawKind::Fifo;
        default: return RawKind::Other;
    }
}

// The rest of the current entry's data.
std::string read_data(struct archive* a) {
    std::string data;
    char buffer[8192];
    // libarchive returns a byte count, 0 at the end of the entry and a negative status on failure.
    // The loop stops at both; the check below tells them apart, and what was read before a failure
    // is still returned.
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    return data;
}

}  // namespace

std::string raw_archive(RawFormat format, const std::vector<RawEntry>& entries) {
    std::string out;
    auto a = open_writer(format, out);
    for (const auto& e : entries) {
        Entry entry(archive_entry_new(), archive_entry_free);
        // Only a File carries data; bytes set on an entry of another kind are ignored and its size
        // is written as 0.
        const bool with_data = e.kind == RawKind::File;
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_filetype(entry.get(), file_type(e.kind));
        archive_entry_set_perm(entry.get(), e.mode);
        if (e.kind == RawKind::SymbolicLink) archive_entry_set_symlink(entry.get(), e.link.c_str());
        if (e.kind == RawKind::HardLink) archive_entry_set_hardlink(entry.get(), e.link.c_str());
        archive_entry_set_size(entry.get(), with_data ? static_cast<la_int64_t>(e.data.size()) : 0);
        // Status codes fall as they get worse (OK is 0, WARN -20, FAILED -25), so this accepts
        // warnings and reports real failures.
        EXPECT_GE(archive_write_header(a.get(), entry.get()), ARCHIVE_WARN) << e.name << ": " << archive_error_string(a.get());
        if (with_data) archive_write_data(a.get(), e.data.data(), e.data.size());
    }
    // Closing writes the end of the archive and flushes the compressor. Without it `out` would be
    // returned incomplete, and an error at this stage would go unseen.
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
    return out;
}

std::string raw_zip_repeating(std::string_view name, std::string_view head, std::string_view block, std::size_t count,
                              std::string_view tail) {
    std::string out;
    auto a = open_writer(RawFormat::Zip, out, "zip:compression=deflate,zip:compression-level=9");
    Entry entry(archive_entry_new(), archive_entry_free);
    // The view need not end in a null byte, so it is copied into a string; libarchive makes its
    // own copy during the call.
    archive_entry_set_pathname(entry.get(), std::string(name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    // The size goes into the header before any data, so it has to match the writes below: a head
    // of 2 bytes, 3 blocks of 1000 and a tail of 1 give 3003.
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(head.size() + count * block.size() + tail.size()));
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK) << archive_error_string(a.get());
    archive_write_data(a.get(), head.data(), head.size());
    for (std::size_t i = 0; i < count; ++i) archive_write_data(a.get(), block.data(), block.size());
    archive_write_data(a.get(), tail.data(), tail.size());
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK) << archive_error_string(a.get());
    return out;
}

std::string raw_zip_cut_after_entry(const std::string& name, const std::string& data) {
    // Writes the low `bytes` bytes of the value, lowest first, as ZIP stores numbers: le(20, 2)
    // gives 14 00 in hex.
    auto le = [](uint64_t value, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
        return out;
    };
    uint32_t crc = 0xffffffffu;  // CRC-32, as ZIP takes it
    for (unsigned char c : data) {
        crc ^= c;
        // Takes the byte bit by bit: 0u - 1 is all ones and lets the polynomial through, 0u - 0
        // masks it out. The result is inverted when written, so empty data gives 0.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    // The fields stand in the order of a ZIP local header. Both sizes are the same because the
    // data is stored uncompressed. The name "a" with the data "hi" gives 30 + 1 + 2 + 2 = 35
    // bytes, the last two being the cut start of the next signature.
    return "PK\x03\x04" + le(20, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(~crc, 4) + le(data.size(), 4) +
           le(data.size(), 4) + le(name.size(), 2) + le(0, 2) + name + data + "PK";
}

std::vector<RawReadEntry> raw_entries(const std::string& bytes) {
    std::vector<RawReadEntry> out;
    Reader a(archive_read_new(), archive_read_free);
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    archive_read_support_format_zip(a.get());
    EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a.get());
    struct archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    // Any status but OK ends the loop, a warning included; the check after it accepts only a
    // proper end of the archive. `entry` belongs to the reader and is reused for the next header,
    // so its values are copied out first.
    while ((status = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
        RawReadEntry e{archive_entry_pathname(entry), {}, kind_of(entry),
                       static_cast<unsigned>(archive_entry_perm(entry)), archive_entry_mtime(entry),
                       archive_entry_uid(entry), archive_entry_gid(entry)};
        e.data = read_data(a.get());
        out.push_back(std::move(e));
    }
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(a.get());
    return out;
}

std::string raw_gunzip(const std::string& bytes) {
    Reader a(archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(a.get());
    // The raw format expects no archive structure and presents the whole decompressed stream as
    // one entry, whose header must be read before its data.
    archive_read_support_format_raw(a.get());
    EXPECT_EQ(archive_read_open_memory(a.get(), bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a.get());
    struct archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        ADD_FAILURE() << "not a gzip stream: " << archive_error_string(a.get());
        return {};
    }
    return read_data(a.get());
}

}  // namespace kestrun::testing
