/*
 * Finds the memory files under the home state folder, fingerprints them and, when the fingerprint
 * differs from the caller's last one, streams them through tar, gzip and AES-GCM into one file in
 * the temporary folder. Listing fixes the order that both the hash and the archive follow, so the
 * same files give the same hash. The set is read twice, once to hash and measure it and once to
 * seal it, and the size limits are checked between the two. Creating and filling the encrypted
 * file happens under a process-wide lock, because its name is fixed.
 */
#include "account/memory_backup_collect.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "shell/logs.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

// The order here is the order in which these files are hashed and archived. Moving a name changes
// the content hash of an untouched set, which then no longer matches the caller's last hash.
constexpr std::string_view kDescriptionFiles[] = {"MEMORY.md", "AGENTS.md", "SOUL.md",
                                                  "USER.md",   "IDENTITY.md", "TOOLS.md"};

std::string name_text(const fs::path& name) { return platform::path_utf8(name); }

bool has_extension(const fs::path& path, std::initializer_list<std::string_view> accepted) {
    // The extension as the path type sees it: "notes.md" has one, ".md" has none.
    const auto ext = platform::path_utf8(path.extension());
    // Drops names without an extension and names ending in a bare dot. The comparison below skips
    // the dot and is case-sensitive, so "notes.md" matches "md" and "NOTES.MD" does not.
    if (ext.size() < 2) return false;
    return std::ranges::any_of(accepted, [&](std::string_view e) { return std::string_view(ext).substr(1) == e; });
}

// The folder's entries sorted by name, without following links; unreadable ones dropped.
std::vector<fs::directory_entry> sorted_listing(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Compares the raw file names, not a locale's order, so "Z.md" comes before "a.md" on every
    // run and the hash stays stable.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return entries;
}

// The workspace folder to read: the folder itself, or the folder its link names when
// the user keeps the workspace elsewhere (only this one link is followed).
std::optional<fs::path> workspace_folder(const fs::path& root) {
    const auto workspace = root / "workspace";
    if (platform::is_plain_directory(workspace)) return workspace;
    std::error_code ec;
    if (fs::symlink_status(workspace, ec).type() != fs::file_type::symlink) return std::nullopt;
    // Resolves the whole chain of links to a real path. A dangling link fails here, and a link to
    // a file fails the folder check, so both count as having no workspace.
    auto target = fs::canonical(workspace, ec);
    if (ec || !platform::is_plain_directory(target)) return std::nullopt;
    return target;
}

}  // namespace

bool is_backup_set_name(const std::vector<std::string>& parts) {
    const auto is_file_name = [](const std::string& n) { return !n.empty() && n != "." && n != ".."; };
    if (!std::ranges::all_of(parts, is_file_name)) return false;
    if (parts.size() == 2 && parts[0] == "workspace") {
        return std::ranges::find(kDescriptionFiles, parts[1]) != std::end(kDescriptionFiles);
    }
    if (parts.size() >= 3 && parts[0] == "workspace" && parts[1] == "memory") {
        return has_extension(parts.back(), {"md"});
    }
    if (parts.size() >= 4 && parts[0] == "agents" && parts[2] == "sessions") {
        return has_extension(parts.back(), {"json", "jsonl"});
    }
    return false;
}

// For the statuses "empty" and "no_change" the encrypted_path is an empty string, so a caller
// looks at status before using it.
ordered_json collect_result_json(const MemoryCollectResult& r) {
    ordered_json out = ordered_json::object();
    out["encrypted_path"] = r.encrypted_path;
    out["content_hash"] = r.content_hash;
    out["file_count"] = r.file_count;
    out["total_size"] = r.total_size;
    out["status"] = r.status;
    return out;
}

Result<fs::path> home_state_dir() {
    auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    return *home / ".drumvale";
}

void collect_files_recursive(const fs::path& dir, const std::string& prefix, std::vector<MemoryFileEntry>& out,
                             const std::function<bool(const fs::path&)>& filter) {
    for (const auto& entry : sorted_listing(dir)) {
        std::error_code ec;
        // Asks about the entry itself, not its target. A link therefore has the type symlink,
        // which matches neither branch below, and a linked folder can't lead the recursion outside
        // or into a loop.
        const auto type = entry.symlink_status(ec).type();
        if (ec) continue;
        const auto rel = fmt::format("{}/{}", prefix, name_text(entry.path().filename()));
        if (type == fs::file_type::directory) {
            collect_files_recursive(entry.path(), rel, out, filter);
        } else if (type == fs::file_type::regular && filter(entry.path())) {
            out.push_back({entry.path(), rel});
        }
    }
}

// Lists description files first, then notes, then each agent's sessions. A missing workspace or
// agents folder just contributes nothing, so the result can be empty without being an error.
std::vector<MemoryFileEntry> list_memory_files_in(const fs::path& root) {
    std::vector<MemoryFileEntry> files;
    if (const auto found = workspace_folder(root)) {
        const auto& workspace = *found;
        for (auto name : kDescriptionFiles) {
            const auto path = workspace / name;
            std::error_code ec;
            const auto type = fs::symlink_status(path, ec).type();
            // A missing description file is the ordinary case and is passed over. Links are left
            // out here because the file is looked up by name and never goes through the filtering
            // in collect_files_recursive.
            if (ec || type == fs::file_type::not_found || type == fs::file_type::symlink) continue;
            files.push_back({path, fmt::format("workspace/{}", name)});
        }
        if (const auto memory = workspace / "memory"; platform::is_plain_directory(memory)) {
            collect_files_recursive(memory, "workspace/memory", files,
                                    [](const fs::path& p) { return has_extension(p, {"md"}); });
        }
    }
    if (const auto agents = root / "agents"; platform::is_plain_directory(agents)) {
        for (const auto& agent : sorted_listing(agents)) {
            if (!platform::is_plain_directory(agent.path())) continue;
            const auto sessions = agent.path() / "sessions";
            if (!platform::is_plain_directory(sessions)) continue;
            collect_files_recursive(sessions, fmt::format("agents/{}/sessions", name_text(agent.path().filename())),
                                    files, [](const fs::path& p) { return has_extension(p, {"json", "jsonl"}); });
        }
    }
    return files;
}

Result<std::vector<MemoryFileEntry>> list_memory_files() {
    return list_memory_files_in(TRY(home_state_dir()));
}

namespace {

// Member files are read in pieces of this size, so no file is ever held whole.
constexpr size_t kReadPiece = 64 * 1024;

// Hands the first `limit` bytes of an open file to `piece` in order; false when a read
// fails (what was handed stays handed) or `piece` says so.
bool read_pieces(platform::File& file, uint64_t limit, const std::function<bool(std::string_view)>& piece,
                 StreamWatch* watch = nullptr) {
    uint64_t offset = 0;
    while (offset < limit) {
        // The minimum is taken in 64 bits before the cast, so the request never exceeds one piece
        // even where size_t is narrower. A limit of 150000 gives reads of at most 65536, 65536 and
        // 18928 bytes.
        auto bytes = file.read_range(offset, static_cast<size_t>(std::min<uint64_t>(kReadPiece, limit - offset)));
        if (!bytes) return false;
        // Also the normal end for content_hash, which passes the largest possible limit. Without
        // this exit the offset would stop growing and the loop would never finish.
        if (bytes->empty()) return true;  // shorter than when it was opened
        if (watch != nullptr) watch->held(bytes->size());
        if (!piece(*bytes)) return false;
        offset += bytes->size();
    }
    return true;
}

}  // namespace

ContentDigest content_hash(const std::vector<MemoryFileEntry>& entries) {
    platform::Sha256 sha;
    ContentDigest digest;
    for (const auto& entry : entries) {
        // The name goes in before the file is opened, so a rename, or a file that can't be opened,
        // still shapes the hash.
        sha.update(entry.rel_path);
        auto opened = platform::open_regular_file(entry.path);
        if (!opened) continue;
        uint64_t size = 0;
        read_pieces(opened->file, std::numeric_limits<uint64_t>::max(), [&](std::string_view bytes) {
            sha.update(bytes);
            size += bytes.size();
            return true;
        });
        // Counts the bytes actually read, not the size reported at opening. The readable count
        // uses the same opening test as write_sealed_archive, so it stands for the entries the
        // archive would hold.
        digest.total_size += size;
        ++digest.readable;
    }
    digest.hash = sha.hex_digest();
    return digest;
}

Result<uint64_t> check_local_memory_files() {
    return TRY(list_memory_files()).size();
}

std::mutex& memory_backup_file_lock() {
    // Initialized once, even when several threads arrive together, so all callers share one mutex.
    static std::mutex lock;
    return lock;
}

BackupCaps resolve_backup_caps(const BackupCaps& caps) {
    using settings::IfZero;
    const auto or_setting = [](uint64_t value, std::string_view name) {
        return value != 0 ? value : settings::number(name, IfZero::UseDefault);
    };
    // The values are positional and must follow the field order of BackupCaps. With caps {5, 0, 0}
    // the entry limit stays 5 and the other two come from the settings.
    return {or_setting(caps.max_entries, "MEMORY_RESTORE_MAX_ENTRIES"),
            or_setting(caps.max_unpacked_bytes, "MEMORY_RESTORE_MAX_BYTES"),
            or_setting(caps.max_sealed_bytes, "MEMORY_DOWNLOAD_MAX_BYTES")};
}

// The answer counts everything that reached the file: nonce, compressed archive and tag. An
// archive of 1000 compressed bytes gives 12 + 1000 + 16 = 1028. After a failure, the bytes already
// written stay in the file, and the caller has to remove it.
Result<uint64_t> write_sealed_archive(const std::vector<MemoryFileEntry>& files, const BackupKey& key,
                                      platform::File& out, StreamWatch* watch) {
    // One stream: each piece of a member file goes through the archive and the cipher into
    // the file before the next is read; the plaintext never lands in a file.
    uint64_t written = 0;
    auto sealer = BackupSealer::begin(
        key,
        [&](std::string_view bytes) -> Status {
            if (watch != nullptr) watch->held(bytes.size());
            if (auto w = out.write_all(bytes); !w) {
                // The sealer sends the nonce before anything else, so a failure while nothing has
                // been written yet concerns the nonce.
                const auto what = written == 0 ? "nonce" : "ciphertext";
                return fail(fmt::format("Failed to write {}: {}", what, w.error().message()));
            }
            written += bytes.size();
            return {};
        },
        watch);
    if (!sealer) {
        if (written == 0 && sealer.error().starts_with("Failed to write")) return fail(sealer.error());
        return fail(fmt::format("Encryption failed: {}", sealer.error()));
    }
    // The sealing's or the file's own failure, when one stopped the archive: said as it is.
    std::string stream_error;
    MemoryArchiveWriter writer([&](std::string_view block) -> Status {
        if (watch != nullptr) watch->held(block.size());
        auto sealed = sealer->update(block);
        if (!sealed) {
            // The archive writer wraps a sink's error in its own "Failed to add" text. Keeping the
            // cause here lets worded report it unwrapped, and the prefix tells a file failure from
            // a cipher failure.
            stream_error = sealed.error().starts_with("Failed to write")
                               ? sealed.error()
                               : fmt::format("Encryption failed: {}", sealed.error());
        }
        return sealed;
    });
    const auto worded = [&](const std::string& error) { return !stream_error.empty() ? stream_error : error; };
    for (const auto& entry : files) {
        auto opened = platform::open_regular_file(entry.path);
        if (!opened) continue;
        // The tar header comes before the data, so the size must be settled now. It is taken from
        // the opened file, not from a second look at the path.
        const uint64_t size = opened->info.size;
        if (auto begun = writer.begin_entry(entry.rel_path, size); !begun) return fail(worded(begun.error()));
        // A file that shrank meanwhile is padded with zeros by the archive; one that grew
        // is cut at the size its header gave.
        Status added;
        const bool read = read_pieces(
            opened->file, size,
            [&](std::string_view bytes) {
                added = writer.write(entry.rel_path, bytes);
                return added.has_value();
            },
            watch);
        // A refused piece also makes read_pieces answer false, so this test has to come first.
        // Only a failed file read gets past it, and that is logged without ending the backup. An
        // empty file never calls the lambda and leaves added at success.
        if (!added) return fail(worded(added.error()));
        if (!read) debug_log(fmt::format("[MemoryBackup] {} could not be read whole", entry.rel_path));
    }
    // The archive ends first because its last compressed blocks still pass through the sealer.
    // Only then can the sealer compute and write the tag that covers them all.
    if (auto finished = writer.finish(); !finished) return fail(worded(finished.error()));
    if (auto ended = sealer->finish(); !ended) {
        if (ended.error().starts_with("Failed to write")) return fail(ended.error());
        return fail(fmt::format("Encryption failed: {}", ended.error()));
    }
    return written;
}

Result<MemoryCollectResult> collect_memory_files(std::string_view wallet_key,
                                                 const std::optional<std::string>& last_hash,
                                                 const BackupCaps& requested_caps, StreamWatch* watch) {
    const auto files = TRY(list_memory_files());
    MemoryCollectResult result;
    if (files.empty()) {
        result.status = "empty";
        return result;
    }
    // Hashing comes before the lock and before any temporary file, so an unchanged or refused set
    // touches nothing in the temporary folder.
    const auto digest = content_hash(files);
    result.content_hash = digest.hash;
    result.file_count = static_cast<uint32_t>(files.size());
    result.total_size = digest.total_size;
    // A set its restore would refuse is refused here, before anything leaves the machine.
    const auto caps = resolve_backup_caps(requested_caps);
    // Compares the readable count, not file_count, because files that can't be opened take no
    // entry in the archive.
    if (digest.readable > caps.max_entries) {
        return fail(fmt::format("Too many memory files to back up: {} (a restore takes at most {})", digest.readable,
                                caps.max_entries));
    }
    if (digest.total_size > caps.max_unpacked_bytes) {
        return fail(fmt::format("Memory files too large to back up: {} bytes (a restore takes at most {})",
                                digest.total_size, caps.max_unpacked_bytes));
    }
    // Stands after the limits, so a set that is too large is an error even when its hash hasn't
    // changed.
    if (last_hash && *last_hash == digest.hash) {
        result.status = "no_change";
        return result;
    }

    // Held until the function returns, so the removal of old files, the writing and the cleanup
    // after a failure form one turn.
    std::lock_guard guard(memory_backup_file_lock());
    auto temp = platform::user_temp_dir();
    if (!temp) return fail(fmt::format("Failed to create encrypted file: {}", temp.error()));
    const auto encrypted_path = *temp / kMemoryEncryptedFileName;
    (void)platform::remove_file(*temp / kMemoryArchiveFileName);
    (void)platform::remove_file(encrypted_path);

    // Exclusive creation relies on the removal just above having freed the fixed name.
    auto file = platform::File::create(encrypted_path, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!file) return fail(fmt::format("Failed to create encrypted file: {}", file.error().message()));
    auto sealed = write_sealed_archive(files, derive_backup_key(wallet_key), *file, watch);
    auto closed = file->close();
    // The file is closed whatever the sealing answered, since closing can report a late write
    // error. That error is used only when sealing succeeded, so an earlier cause isn't replaced.
    if (sealed && !closed) sealed = fail(fmt::format("Failed to write ciphertext: {}", closed.error().message()));
    // The compressed size is known only once the stream has ended, so this limit can't be checked
    // with the other two. The finished file is then removed below like any failed one.
    if (sealed && *sealed > caps.max_sealed_bytes) {
        sealed = fail(fmt::format("Encrypted backup too large: {} bytes (a download takes at most {})", *sealed,
                                  caps.max_sealed_bytes));
    }
    if (!sealed) {
        (void)platform::remove_file(encrypted_path);
        return fail(sealed.error());
    }

    result.encrypted_path = encrypted_path.string();
    result.status = "ready";
    return result;
}

}  // namespace kestrun::account
