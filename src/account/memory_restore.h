#pragma once
// Putting a downloaded memory backup back into the memory root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "account/backup_crypto.h"
#include "account/memory_backup_transfer.h"
#include "base/outcome.h"

namespace kestrun::account {

namespace fs = std::filesystem;

// An entry of the archive that was not written, and why.
struct SkippedEntry {
    std::string name;    // as it stands in the archive (invalid bytes replaced)
    std::string reason;  // one of the kSkip* texts
};

// Why an entry is left out; the texts of the answer's `skipped` list.
inline constexpr std::string_view kSkipOutsideRoot = "the name leaves the memory folder";
inline constexpr std::string_view kSkipNotInBackupSet = "not a memory file";
inline constexpr std::string_view kSkipNotAFile = "not a regular file";
inline constexpr std::string_view kSkipLinkOnPath = "a folder on its path is a link";
inline constexpr std::string_view kSkipNameNotHeld = "this file system cannot hold the name";

struct RestoreResult {
    std::vector<std::string> files;     // entry names written, in archive order
    std::vector<SkippedEntry> skipped;  // entries left out, in archive order
};
// {files, file_count, skipped: [{name, reason}]}
ordered_json restore_result_json(const RestoreResult& result);

struct RestoreLimits {
    uint64_t max_bytes = 0;    // unpacked bytes over all entries; 0: MEMORY_RESTORE_MAX_BYTES
    uint64_t max_entries = 0;  // entries of any kind; 0: MEMORY_RESTORE_MAX_ENTRIES
};

// A restore unpacks a gzip-compressed tar archive into `root`. The whole archive is read once
// before anything is written: a broken archive, a name that is not UTF-8 or one beyond
// the caps fails the restore with nothing written. Written are only regular-file entries
// whose name stays inside the root (no absolute name, no drive letter, no ".." component)
// and is one a backup takes (the six description files, notes under workspace/memory,
// session logs under agents/*/sessions); the rest is skipped and listed. Folders are
// opened one by one without following links (only "workspace" itself may be the user's
// link to a folder, as the backup follows it), and each file is written to a temporary
// name in its folder and renamed over the target.
//
// `while_writing`, when set, is called with the entry's name while its data waits in the
// temporary file, before it takes the name; an error ends the restore there (tests cut a
// restore at that point). Unset in the product.
using RestorePoint = std::function<Status(std::string_view name)>;

// Removes what killed restores left below `root`: the temporary files of writers that no
// longer run (".<name>.tmp-<pid>-XXXXXX", platform::remove_stale_replacements_in) in every
// folder a restore writes into: the workspace folder (its link followed, as the restore
// does), workspace/memory and the folders below it, agents/*/sessions and the folders below
// them. No other link is followed, and nothing else is removed. Each restore runs it
// first, and so does the panel's start.
void sweep_restore_leftovers(const fs::path& root);

// The restore from a sealed backup in an open file of `size` bytes (nonce, ciphertext, tag),
// decrypted piece by piece as the archive is read. The file is read through twice: the
// first read checks the archive and the tag, so nothing is written unless the bytes are
// the backup's; the second writes. Every stage holds one piece at a time (`watch` is told
// each one's size).
Result<RestoreResult> restore_sealed_file(platform::File& file, uint64_t size, const BackupKey& key,
                                          const fs::path& root, const RestoreLimits& limits = {},
                                          StreamWatch* watch = nullptr, const RestorePoint& while_writing = {});

// Where a download waits while it is restored: the panel's own data folder. Removed after.
inline constexpr std::string_view kRestoreDownloadFileName = "memory-restore.download";

Result<RestoreResult> download_and_restore(const std::string& backup_id, const std::string& wallet_key,
                                           const std::string& api_base, const std::string& token,
                                           const BackupDownloadLimits& download = {}, const RestoreLimits& restore = {},
                                           StreamWatch* watch = nullptr);

}  // namespace kestrun::account
