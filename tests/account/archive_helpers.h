#pragma once
// Test helpers: hand-made tar.gz archives (any name, any entry type), and a sealed backup
// of given bytes. The system tar's view of an archive is in system_tar_linux.h.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "support/raw_archive.h"

namespace kestrun::account::testing {

using kestrun::testing::RawEntry;
using kestrun::testing::RawKind;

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

// A tar.gz of `entries` as they are (GNU tar), whatever their names and kinds.
inline std::string make_tar_gz(const std::vector<RawEntry>& entries) {
    return kestrun::testing::raw_archive(kestrun::testing::RawFormat::GnuTarGz, entries);
}

// `plaintext` sealed as the backup seals its archive: a fresh nonce, then the ciphertext
// and the tag, written as they come.
inline Result<std::string> sealed_backup(const BackupKey& key, std::string_view plaintext) {
    std::string sealed;
    auto sealer = TRY(BackupSealer::begin(key, [&](std::string_view bytes) -> Status {
        sealed.append(bytes);
        return {};
    }));
    TRY(sealer.update(plaintext));
    TRY(sealer.finish());
    return sealed;
}

}  // namespace kestrun::account::testing
