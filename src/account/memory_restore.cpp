#include "account/memory_restore.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <system_error>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "account/memory_backup_collect.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

struct ReadArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// The name's components when it is a plain relative name, else nothing.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.empty() || name.find("..") != std::string_view::npos) return std::nullopt;
    if (name.front() == '/' || name.front() == '\\') return std::nullopt;
    if (name.find(':') != std::string_view::npos || name.find('\\') != std::string_view::npos) return std::nullopt;
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        const size_t end = std::min(name.find('/', start), name.size());
        auto part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    // A trailing "/" or "." would name a folder, not a file.
    if (parts.empty() || name.back() == '/' || name.ends_with("/.") || name == ".") return std::nullopt;
    return parts;
}

void skip_entry(std::string_view name, std::string_view why) {
    debug_log(fmt::format("[MemoryRestore] skipped {}: {}", platform::utf8_lossy(name), why));
}

}  // namespace

ordered_json restore_result_json(const RestoreResult& result) {
    ordered_json out = ordered_json::object();
    out["files"] = result.files;
    out["file_count"] = static_cast<uint32_t>(result.files.size());
    return out;
}

Result<RestoreResult> restore_memory_archive(std::string_view bytes, const fs::path& root,
                                             const RestoreLimits& limits) {
    using settings::IfZero;
    const uint64_t max_bytes =
        limits.max_bytes != 0 ? limits.max_bytes : settings::number("MEMORY_RESTORE_MAX_BYTES", IfZero::UseDefault);
    const uint64_t max_entries = limits.max_entries != 0
                                     ? limits.max_entries
                                     : settings::number("MEMORY_RESTORE_MAX_ENTRIES", IfZero::UseDefault);

    std::unique_ptr<struct archive, ReadArchiveFree> reader(archive_read_new());
    if (!reader) return fail("Failed to read entry: cannot allocate archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(fmt::format("Failed to read entry: {}", archive_error_text(reader.get())));
    }

    RestoreResult result;
    std::optional<platform::Directory> root_dir;  // opened when the first file is written
    uint64_t entries = 0;
    uint64_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(fmt::format("Failed to read entry: {}", archive_error_text(reader.get())));
        if (++entries > max_entries) return fail(fmt::format("Backup has more than {} entries", max_entries));

        // Skipped entries are still decompressed, so every entry counts against the cap.
        const auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        if (declared < 0 || static_cast<uint64_t>(declared) > max_bytes - unpacked) {
            return fail(fmt::format("Backup exceeds the unpacked size limit of {} bytes", max_bytes));
        }
        unpacked += static_cast<uint64_t>(declared);

        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        if (platform::utf8_lossy(name) != name) {
            return fail(fmt::format("Invalid path: {}", platform::utf8_lossy(name)));
        }
        auto parts = safe_components(name);
        if (!parts) {
            skip_entry(name, "unsafe name");
            continue;
        }
        // Hard links read as regular files with a link name; they are links all the same.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            skip_entry(name, "not a regular file");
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

        // Walk down folder by folder; a link on the way ends the entry, any other non-folder fails the restore.
        fs::path parent_path = root;
        for (size_t i = 0; i + 1 < parts->size(); ++i) parent_path /= (*parts)[i];
        const platform::Directory* dir = &*root_dir;
        std::optional<platform::Directory> below;  // the folder the walk has reached, once below the root
        bool contained = true;
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            const auto& part = (*parts)[i];
            if (auto made = dir->make_folder(part, platform::kPrivateFolder);
                !made && made.error() != std::errc::file_exists) {
                return fail(fmt::format("Failed to create dir {}: {}", parent_path.string(), made.error().message()));
            }
            auto next = dir->open_folder(part);
            if (!next) {
                const auto kind = dir->kind_of(part);
                if (kind && *kind != platform::FileKind::Link && *kind != platform::FileKind::Directory) {
                    return fail(fmt::format("Failed to create dir {}: {}", parent_path.string(),
                                            std::make_error_code(std::errc::file_exists).message()));
                }
                contained = false;
                break;
            }
            below = std::move(*next);
            dir = &*below;
        }
        if (!contained) {
            skip_entry(name, "a folder on its path is a link or cannot be opened");
            continue;
        }

        // The file is written beside its final name and renamed into place once whole.
        auto out = platform::FileReplacement::begin(*dir, parts->back());
        if (!out) return fail(fmt::format("Failed to write {}: {}", name, out.error().message()));
        char buffer[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return fail(fmt::format("Failed to read {}: {}", name, archive_error_text(reader.get())));
            if (auto w = out->write(std::string_view(buffer, static_cast<size_t>(n))); !w) {
                return fail(fmt::format("Failed to write {}: {}", name, w.error().message()));
            }
        }
        if (auto placed = out->commit(); !placed) {
            return fail(fmt::format("Failed to write {}: {}", name, placed.error().message()));
        }
        result.files.push_back(name);
    }
    return result;
}

Result<RestoreResult> download_and_restore(const std::string& backup_id, const std::string& wallet_key,
                                           const std::string& api_base, const std::string& token,
                                           const DownloadLimits& download, const RestoreLimits& restore) {
    TRY(check_api_base(api_base));
    const auto root = TRY(home_state_dir());

    const auto body = TRY(download_memory_backup(backup_id, api_base, token, download));
    if (body.size() < kBackupNonceSize) return fail("Downloaded file too small (corrupted?)");

    const auto archive = TRY(decrypt_backup(derive_backup_key(wallet_key), body));

    auto restored = restore_memory_archive(archive, root, restore);
    if (restored) debug_log(fmt::format("[MemoryRestore] restored {} files", restored->files.size()));
    return restored;
}

}  // namespace kestrun::account
