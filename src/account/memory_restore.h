#pragma once
// Putting a downloaded memory backup back into the memory root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "account/memory_backup_transfer.h"
#include "shell/outcome.h"

namespace kestrun::account {

namespace fs = std::filesystem;

struct RestoreResult {
    std::vector<std::string> files;  // entry names written, in archive order
};
ordered_json restore_result_json(const RestoreResult& result);

struct RestoreLimits {
    uint64_t max_bytes = 0;    // unpacked bytes over all entries; 0: MEMORY_RESTORE_MAX_BYTES
    uint64_t max_entries = 0;  // entries of any kind; 0: MEMORY_RESTORE_MAX_ENTRIES
};

// Unpacks a gzip-compressed tar archive into `root`. Only regular-file entries with a
// plain relative name are written (no "..", no leading "/" or "\", no ":" or "\"
// anywhere); others are skipped. Folders are opened one by one without following links,
// so nothing lands outside the root, and each file is written to a temporary name in its
// folder and renamed over the target.
Result<RestoreResult> restore_memory_archive(std::string_view archive, const fs::path& root,
                                             const RestoreLimits& limits = {});

Result<RestoreResult> download_and_restore(const std::string& backup_id, const std::string& wallet_key,
                                           const std::string& api_base, const std::string& token,
                                           const DownloadLimits& download = {}, const RestoreLimits& restore = {});

}  // namespace kestrun::account
