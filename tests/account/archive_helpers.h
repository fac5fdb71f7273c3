#pragma once
// Test helpers: hand-made tar.gz archives (any name, any entry type). The system tar's
// view of an archive is in system_tar_linux.h.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "account/memory_archive.h"

namespace kestrun::account::testing {

struct RawEntry {
    std::string name;
    std::string data;
    unsigned type = AE_IFREG;
    std::string link = {};  // symlink target or hard-link source
};

// The memory backup's own writer over these members, in order.
inline std::string build_memory_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    MemoryArchiveWriter writer;
    for (const auto& [name, data] : members) EXPECT_TRUE(writer.add(name, data));
    auto bytes = writer.finish();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

// A member name past tar's 100-byte field.
inline const std::string kLongMemberName = "agents/main/sessions/" + std::string(110, 'n') + ".jsonl";

inline la_ssize_t append_to_string(struct archive*, void* sink, const void* b, size_t n) {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(b), n);
    return static_cast<la_ssize_t>(n);
}

inline std::string make_tar_gz(const std::vector<RawEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_add_filter_gzip(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open2(a, &out, nullptr, append_to_string, nullptr, nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        if (!e.link.empty() && e.type == AE_IFREG) archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_size(entry, e.type == AE_IFREG && e.link.empty() ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace kestrun::account::testing
