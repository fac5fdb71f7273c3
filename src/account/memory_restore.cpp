#include "account/memory_restore.h"

#include <array>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "account/memory_backup_collect.h"
#include "install/paths.h"
#include "platform/archive_file.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/settings.h"

namespace kestrun::account {

using platform::ArchiveReader;

namespace {

// Opens the archive's plaintext from its start, for one read through.
using OpenArchive = std::function<Result<ArchiveReader>()>;

// "Failed to read entry: {}" around the reader's failure.
template <class T>
Result<T> read_failure(Result<T> got) {
    if (!got) return fail(fmt::format("Failed to read entry: {}", got.error()));
    return got;
}

// The name's components ("." and empty ones dropped) when it names a file inside the
// root, else why not. Only what could leave the root is refused here
// (platform::archive_entry_name_stays_inside: an absolute name, a drive letter, a ".."
// component between "/" or "\\"). Anything else ("10:30", "a\\b", "x..y") is an ordinary
// name on this system; components are split at "/" only.
using Components = std::vector<std::string>;
std::variant<Components, std::string_view> file_components(std::string_view name) {
    if (name.empty()) return kSkipNotAFile;
    if (!platform::archive_entry_name_stays_inside(name)) return kSkipOutsideRoot;
    auto parts = platform::archive_entry_components(name);
    // A trailing "/" or "." names a folder, not a file.
    if (parts.empty() || name.back() == '/' || name.ends_with("/.") || name == ".") return kSkipNotAFile;
    return parts;
}

// What the first pass decided for one entry: its components to write, or why it is skipped.
using Plan = std::variant<Components, std::string_view>;

struct Caps {
    uint64_t max_bytes;
    uint64_t max_entries;
};

Caps resolve_caps(const RestoreLimits& limits) {
    using settings::IfZero;
    return {limits.max_bytes != 0 ? limits.max_bytes : settings::number("MEMORY_RESTORE_MAX_BYTES", IfZero::UseDefault),
            limits.max_entries != 0 ? limits.max_entries
                                    : settings::number("MEMORY_RESTORE_MAX_ENTRIES", IfZero::UseDefault)};
}

// Reads the whole archive without writing anything: every failure a restore can see in
// the archive itself (a broken stream, a name that is not UTF-8, the caps) shows here.
Result<std::vector<Plan>> plan_restore(const OpenArchive& open, const Caps& caps) {
    auto reader = TRY(open());
    std::vector<Plan> plans;
    uint64_t unpacked = 0;
    for (;;) {
        const auto entry = TRY(read_failure(reader.next()));
        if (!entry) break;
        if (plans.size() + 1 > caps.max_entries) {
            return fail(fmt::format("Backup has more than {} entries", caps.max_entries));
        }

        // Skipped entries are still decompressed, so every entry counts against the cap.
        const auto declared = entry->size.value_or(0);
        if (declared < 0 || static_cast<uint64_t>(declared) > caps.max_bytes - unpacked) {
            return fail(fmt::format("Backup exceeds the unpacked size limit of {} bytes", caps.max_bytes));
        }
        unpacked += static_cast<uint64_t>(declared);

        const std::string& name = entry->name;
        if (platform::utf8_lossy(name) != name) {
            return fail(fmt::format("Invalid path: {}", platform::utf8_lossy(name)));
        }

        auto parts = file_components(name);
        if (auto* why = std::get_if<std::string_view>(&parts)) {
            plans.emplace_back(*why);
        } else if (entry->type != platform::ArchiveEntryType::File || entry->hard_link) {
            // Hard links read as regular files with a link name; they are links all the same.
            plans.emplace_back(kSkipNotAFile);
        } else if (!is_backup_set_name(std::get<Components>(parts))) {
            plans.emplace_back(kSkipNotInBackupSet);
        } else {
            plans.emplace_back(std::move(std::get<Components>(parts)));
        }
    }
    return plans;
}

// Errors of the file system that mean "no such name here" (too long, or characters the
// file system refuses), not a failure of the restore.
bool name_not_held(const std::error_code& error) {
    return error == std::errc::filename_too_long || error == std::errc::illegal_byte_sequence ||
           error == std::errc::invalid_argument;
}

// Outcome of writing one entry: written, or skipped for a reason.
using Written = std::optional<std::string_view>;

// Writes one entry's data into place, walking down from the root without following links.
// "workspace" directly in the root may be the user's link to a folder: the backup follows
// it, so the restore does too.
Result<Written> write_entry(ArchiveReader& reader, const std::string& name, const Components& parts,
                            const platform::Directory& root_dir, const fs::path& root, StreamWatch* watch,
                            const RestorePoint& while_writing) {
    fs::path parent_path = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) parent_path /= parts[i];
    const platform::Directory* dir = &root_dir;
    std::optional<platform::Directory> below;  // the folder the walk has reached, once below the root
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const auto& part = parts[i];
        if (auto made = dir->make_folder(part, platform::kPrivateFolder);
            !made && made.error() != std::errc::file_exists) {
            if (name_not_held(made.error())) return Written(kSkipNameNotHeld);
            return fail(fmt::format("Failed to create dir {}: {}", parent_path.string(), made.error().message()));
        }
        auto next = dir->open_folder(part);
        const auto kind = dir->kind_of(part);
        if (!next && i == 0 && part == "workspace" && kind == platform::FileKind::Link) {
            next = platform::Directory::open(root / part);
        }
        if (!next) {
            if (kind && *kind != platform::FileKind::Link && *kind != platform::FileKind::Directory) {
                return fail(fmt::format("Failed to create dir {}: {}", parent_path.string(),
                                        std::make_error_code(std::errc::file_exists).message()));
            }
            return Written(kSkipLinkOnPath);
        }
        below = std::move(*next);
        dir = &*below;
    }

    // The file is written beside its final name and renamed into place once whole.
    auto out = platform::FileReplacement::begin(*dir, parts.back());
    if (!out && name_not_held(out.error())) return Written(kSkipNameNotHeld);
    if (!out) return fail(fmt::format("Failed to write {}: {}", name, out.error().message()));
    if (watch != nullptr) watch->held(platform::kArchivePiece);
    for (;;) {
        auto piece = reader.read();
        if (!piece) return fail(fmt::format("Failed to read {}: {}", name, piece.error()));
        if (piece->empty()) break;
        if (auto w = out->write(*piece); !w) {
            return fail(fmt::format("Failed to write {}: {}", name, w.error().message()));
        }
    }
    if (while_writing) TRY(while_writing(name));
    if (auto placed = out->commit(); !placed) {
        if (name_not_held(placed.error())) return Written(kSkipNameNotHeld);
        return fail(fmt::format("Failed to write {}: {}", name, placed.error().message()));
    }
    return Written();
}

void note_skipped(RestoreResult& result, const std::string& name, std::string_view why) {
    const auto shown = platform::utf8_lossy(name);
    debug_log(fmt::format("[MemoryRestore] skipped {}: {}", shown, why));
    result.skipped.push_back({shown, std::string(why)});
}

}  // namespace

ordered_json restore_result_json(const RestoreResult& result) {
    ordered_json out = ordered_json::object();
    out["files"] = result.files;
    out["file_count"] = static_cast<uint32_t>(result.files.size());
    ordered_json skipped = ordered_json::array();
    for (const auto& s : result.skipped) skipped.push_back({{"name", s.name}, {"reason", s.reason}});
    out["skipped"] = std::move(skipped);
    return out;
}

namespace {

// The restore itself over an archive that can be read through twice: once to check it
// whole, once to write. `checked`, when given, says after the first read whether the
// bytes were authentic; its failure is the restore's, before any archive error.
Result<RestoreResult> restore_archive(const OpenArchive& open, const fs::path& root, const RestoreLimits& limits,
                                      const std::function<Status()>& checked, StreamWatch* watch,
                                      const RestorePoint& while_writing) {
    sweep_restore_leftovers(root);
    auto planned = plan_restore(open, resolve_caps(limits));
    if (checked) TRY(checked());
    const auto plans = TRY(std::move(planned));

    auto reader = TRY(open());
    RestoreResult result;
    std::optional<platform::Directory> root_dir;  // opened when the first file is written
    for (const auto& plan : plans) {
        const auto entry = TRY(read_failure(reader.next()));
        // The plaintext read twice is the same (the second read of a sealed backup checks
        // nothing again), so it holds as many entries as the first read planned.
        if (!entry) return fail("Failed to read entry: the archive ended early");
        const std::string& name = entry->name;
        if (const auto* why = std::get_if<std::string_view>(&plan)) {
            note_skipped(result, name, *why);
            continue;
        }
        if (!root_dir) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return fail(fmt::format("Failed to create dir {}: {}", root.string(), ec.message()));
            const auto canonical_root = fs::canonical(root, ec);
            if (ec) return fail(fmt::format("Failed to canonicalize home: {}", ec.message()));
            auto opened = platform::Directory::open(canonical_root);
            if (!opened) return fail(fmt::format("Failed to canonicalize home: {}", opened.error().message()));
            root_dir = std::move(*opened);
        }
        const auto written =
            TRY(write_entry(reader, name, std::get<Components>(plan), *root_dir, root, watch, while_writing));
        if (written) {
            note_skipped(result, name, *written);
        } else {
            result.files.push_back(name);
        }
    }
    return result;
}

// A sealed backup in a file (nonce, ciphertext, tag) read as the archive's plaintext: each
// read of the archive decrypts the next piece of the file. `verify` reads what the archive
// left unread and checks the tag; only then is the plaintext known to be authentic.
class SealedArchive {
public:
    static constexpr size_t kPiece = 64 * 1024;

    SealedArchive(platform::File& file, uint64_t size, const BackupKey& key, StreamWatch* watch)
        : file_(file), size_(size), key_(key), watch_(watch) {}

    Result<ArchiveReader> open() {
        auto nonce = file_.read_range(0, kBackupNonceSize);
        if (!nonce || nonce->size() != kBackupNonceSize) return fail(std::string(kDecryptionFailed));
        std::array<unsigned char, kBackupNonceSize> iv{};
        std::copy(nonce->begin(), nonce->end(), iv.begin());
        opener_.emplace(TRY(BackupOpener::begin(key_, iv)));
        offset_ = kBackupNonceSize;
        return read_failure(ArchiveReader::open_stream([this] { return read(); }, platform::ArchiveInput::GzipTar));
    }

    Status verify() {
        if (!opener_) return fail(std::string(kDecryptionFailed));
        while (offset_ < cipher_end()) TRY(next());
        auto tag = file_.read_range(cipher_end(), kBackupTagSize);
        if (!tag || tag->size() != kBackupTagSize) return fail(std::string(kDecryptionFailed));
        std::array<unsigned char, kBackupTagSize> bytes{};
        std::copy(tag->begin(), tag->end(), bytes.begin());
        return opener_->finish(bytes);
    }

private:
    uint64_t cipher_end() const { return size_ - kBackupTagSize; }

    // Decrypts the next piece of ciphertext into `plain_`.
    Status next() {
        const auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, cipher_end() - offset_));
        auto cipher = file_.read_range(offset_, want);
        if (!cipher) return fail(fmt::format("Failed to read download: {}", cipher.error().message()));
        if (cipher->size() != want) return fail(std::string(kDecryptionFailed));
        if (watch_ != nullptr) watch_->held(cipher->size());
        plain_ = TRY(opener_->update(*cipher));
        offset_ += want;
        return {};
    }

    // The archive's next plaintext, empty at the end.
    Result<std::string_view> read() {
        if (offset_ >= cipher_end()) return std::string_view();
        TRY(next());
        return plain_;
    }

    platform::File& file_;
    uint64_t size_;
    const BackupKey& key_;
    StreamWatch* watch_;
    std::optional<BackupOpener> opener_;
    uint64_t offset_ = 0;
    std::string_view plain_;
};

// The downloaded backup waits in the panel's own data folder while it is read through; one
// restore at a time, since its name is fixed.
std::mutex& restore_download_lock() {
    static std::mutex lock;
    return lock;
}

// `folder` and every folder below it, entered only where no link leads.
void sweep_folder_tree(const fs::path& folder) {
    (void)platform::remove_stale_replacements_in(folder);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->symlink_status(kind).type() == fs::file_type::directory) sweep_folder_tree(it->path());
    }
}

}  // namespace

void sweep_restore_leftovers(const fs::path& root) {
    const auto workspace = root / "workspace";
    (void)platform::remove_stale_replacements_in(workspace);
    // Below the workspace as it is reached (the user's link to a folder, maybe).
    if (platform::is_plain_directory(workspace / "memory")) sweep_folder_tree(workspace / "memory");
    if (!platform::is_plain_directory(root / "agents")) return;
    std::error_code ec;
    for (fs::directory_iterator it(root / "agents", ec), end; !ec && it != end; it.increment(ec)) {
        const auto sessions = it->path() / "sessions";
        if (platform::is_plain_directory(it->path()) && platform::is_plain_directory(sessions)) sweep_folder_tree(sessions);
    }
}

Result<RestoreResult> restore_sealed_file(platform::File& file, uint64_t size, const BackupKey& key,
                                          const fs::path& root, const RestoreLimits& limits, StreamWatch* watch,
                                          const RestorePoint& while_writing) {
    if (size < kBackupNonceSize) return fail("Downloaded file too small (corrupted?)");
    if (size < kBackupNonceSize + kBackupTagSize) return fail(std::string(kDecryptionFailed));
    // Read through twice: the first read plans the restore and checks the tag, so nothing
    // is written from bytes that are not the backup's; the second writes.
    SealedArchive sealed(file, size, key, watch);
    return restore_archive([&] { return sealed.open(); }, root, limits, [&] { return sealed.verify(); }, watch,
                           while_writing);
}

Result<RestoreResult> download_and_restore(const std::string& backup_id, const std::string& wallet_key,
                                           const std::string& api_base, const std::string& token,
                                           const BackupDownloadLimits& download, const RestoreLimits& restore,
                                           StreamWatch* watch) {
    TRY(check_api_base(api_base));
    const auto root = TRY(home_state_dir());

    std::lock_guard guard(restore_download_lock());
    const auto folder = install::app_data_dir();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const auto path = folder / kRestoreDownloadFileName;
    (void)platform::remove_file(path);
    // Removed on every way out, after the file below is closed.
    struct Removed {
        const fs::path& path;
        ~Removed() { (void)platform::remove_file(path); }
    } removed{path};
    auto file = platform::File::create(path, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!file) return fail(fmt::format("Failed to write download: {}", file.error().message()));

    auto size = download_memory_backup(backup_id, api_base, token, *file, download, watch);
    if (!size) return fail(size.error());
    if (auto closed = file->close(); !closed)
        return fail(fmt::format("Failed to write download: {}", closed.error().message()));
    auto reading = platform::open_regular_file(path);
    if (!reading) return fail(fmt::format("Failed to read download: {}", reading.error().message()));
    auto restored = restore_sealed_file(reading->file, *size, derive_backup_key(wallet_key), root, restore, watch);
    if (restored) {
        debug_log(fmt::format("[MemoryRestore] restored {} files, skipped {}", restored->files.size(),
                              restored->skipped.size()));
    }
    return restored;
}

}  // namespace kestrun::account
