#pragma once
// Gathering the agent's memory files (descriptions, notes, session logs) into one
// encrypted archive in the panel's private temporary folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/backup_crypto.h"
#include "base/outcome.h"

namespace kestrun::platform {
class File;
}

namespace kestrun::account {

namespace fs = std::filesystem;

struct MemoryFileEntry {
    fs::path path;         // absolute path of the file
    std::string rel_path;  // relative to the memory root, "/" separated; the archive name
};

struct MemoryCollectResult {
    std::string encrypted_path;
    std::string content_hash;
    uint32_t file_count = 0;
    uint64_t total_size = 0;
    std::string status;  // "empty", "no_change" or "ready"
};
ordered_json collect_result_json(const MemoryCollectResult& result);

inline constexpr std::string_view kMemoryArchiveFileName = "kestrun-memory-backup.tar.gz";
inline constexpr std::string_view kMemoryEncryptedFileName = "kestrun-memory-backup.enc";

// The memory root: ".drumvale" in the user's home folder (no environment override), or
// "Cannot find home directory".
Result<fs::path> home_state_dir();

// Whether a relative name, split at "/", is one the backup set can hold: a description
// file in workspace, a note (*.md) under workspace/memory, a session log (*.json, *.jsonl)
// under agents/<agent>/sessions.
bool is_backup_set_name(const std::vector<std::string>& components);

// Appends every regular file under `dir` that `filter` accepts, with rel_path
// "{prefix}/{name}"; subfolders are entered in place. Entries come sorted by name so the
// order never depends on the folder listing; symbolic links are neither followed nor taken.
void collect_files_recursive(const fs::path& dir, const std::string& prefix, std::vector<MemoryFileEntry>& out,
                             const std::function<bool(const fs::path&)>& filter);

// The backup set under `root`, in its fixed order. "workspace" may itself be the user's
// link to a folder: that one link is followed, no link below it.
std::vector<MemoryFileEntry> list_memory_files_in(const fs::path& root);
Result<std::vector<MemoryFileEntry>> list_memory_files();

// SHA-256 over rel_path followed by the file's bytes, entry by entry; unreadable files
// contribute their rel_path only. Also answers the summed size of the readable ones.
struct ContentDigest {
    std::string hash;
    uint64_t total_size = 0;
    uint64_t readable = 0;  // the files that go into the archive
};
ContentDigest content_hash(const std::vector<MemoryFileEntry>& entries);

Result<uint64_t> check_local_memory_files();

// What a restore accepts, so every backup can come back: a collection refuses a set
// beyond these, before anything is written or uploaded. 0 means the setting's value:
// MEMORY_RESTORE_MAX_ENTRIES, MEMORY_RESTORE_MAX_BYTES, MEMORY_DOWNLOAD_MAX_BYTES.
struct BackupCaps {
    uint64_t max_entries = 0;         // archive entries
    uint64_t max_unpacked_bytes = 0;  // the members' bytes together
    uint64_t max_sealed_bytes = 0;    // the encrypted file
};
BackupCaps resolve_backup_caps(const BackupCaps& caps);

// Writes the sealed archive of `files` into `out` as one stream (read a piece, archive it,
// seal it, write it), each stage holding one bounded piece; answers the bytes written.
// Files that cannot be opened as regular files are left out, as the content hash leaves
// out their bytes.
Result<uint64_t> write_sealed_archive(const std::vector<MemoryFileEntry>& files, const BackupKey& key,
                                      platform::File& out, StreamWatch* watch = nullptr);

// `watch`, when given, is told the size of every buffer the stream holds.
Result<MemoryCollectResult> collect_memory_files(std::string_view wallet_key,
                                                 const std::optional<std::string>& last_hash,
                                                 const BackupCaps& caps = {}, StreamWatch* watch = nullptr);

// Held while the encrypted file in the temporary folder is replaced, read or removed:
// its name is fixed, so collections and uploads take turns on it.
std::mutex& memory_backup_file_lock();

}  // namespace kestrun::account
