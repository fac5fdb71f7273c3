#include "account/memory_backup_collect.h"

#include <algorithm>
#include <fmt/format.h>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"
#include "shell/settings.h"

namespace kestrun::account {

namespace {

constexpr std::string_view kDescriptionFiles[] = {"MEMORY.md", "AGENTS.md", "SOUL.md",
                                                  "USER.md",   "IDENTITY.md", "TOOLS.md"};

std::string name_text(const fs::path& name) { return platform::utf8_lossy(name.native()); }

bool has_extension(const fs::path& path, std::initializer_list<std::string_view> accepted) {
    // The extension as the path type sees it: "notes.md" has one, ".md" has none.
    const auto ext = path.extension().native();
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
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    return entries;
}

// A real folder, not a link to one.
bool is_plain_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// The workspace folder to read: the folder itself, or the folder its link names when
// the user keeps the workspace elsewhere (only this one link is followed).
std::optional<fs::path> workspace_folder(const fs::path& root) {
    const auto workspace = root / "workspace";
    if (is_plain_directory(workspace)) return workspace;
    std::error_code ec;
    if (fs::symlink_status(workspace, ec).type() != fs::file_type::symlink) return std::nullopt;
    auto target = fs::canonical(workspace, ec);
    if (ec || !is_plain_directory(target)) return std::nullopt;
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

std::vector<MemoryFileEntry> list_memory_files_in(const fs::path& root) {
    std::vector<MemoryFileEntry> files;
    if (const auto found = workspace_folder(root)) {
        const auto& workspace = *found;
        for (auto name : kDescriptionFiles) {
            const auto path = workspace / name;
            std::error_code ec;
            const auto type = fs::symlink_status(path, ec).type();
            if (ec || type == fs::file_type::not_found || type == fs::file_type::symlink) continue;
            files.push_back({path, fmt::format("workspace/{}", name)});
        }
        if (const auto memory = workspace / "memory"; is_plain_directory(memory)) {
            collect_files_recursive(memory, "workspace/memory", files,
                                    [](const fs::path& p) { return has_extension(p, {"md"}); });
        }
    }
    if (const auto agents = root / "agents"; is_plain_directory(agents)) {
        for (const auto& agent : sorted_listing(agents)) {
            if (!is_plain_directory(agent.path())) continue;
            const auto sessions = agent.path() / "sessions";
            if (!is_plain_directory(sessions)) continue;
            collect_files_recursive(sessions, fmt::format("agents/{}/sessions", name_text(agent.path().filename())),
                                    files, [](const fs::path& p) { return has_extension(p, {"json", "jsonl"}); });
        }
    }
    return files;
}

Result<std::vector<MemoryFileEntry>> list_memory_files() {
    return list_memory_files_in(TRY(home_state_dir()));
}

std::optional<std::string> read_member_file(const fs::path& path) {
    auto content = platform::read_regular_file(path);
    if (!content) return std::nullopt;
    return std::move(content->data);
}

ContentDigest content_hash(const std::vector<MemoryFileEntry>& entries) {
    platform::Sha256 sha;
    ContentDigest digest;
    for (const auto& entry : entries) {
        sha.update(entry.rel_path);
        if (auto data = read_member_file(entry.path)) {
            sha.update(*data);
            digest.total_size += data->size();
            ++digest.readable;
        }
    }
    digest.hash = sha.hex_digest();
    return digest;
}

Result<uint64_t> check_local_memory_files() {
    return TRY(list_memory_files()).size();
}

std::mutex& memory_backup_file_lock() {
    static std::mutex lock;
    return lock;
}

BackupCaps resolve_backup_caps(const BackupCaps& caps) {
    using settings::IfZero;
    const auto or_setting = [](uint64_t value, std::string_view name) {
        return value != 0 ? value : settings::number(name, IfZero::UseDefault);
    };
    return {or_setting(caps.max_entries, "MEMORY_RESTORE_MAX_ENTRIES"),
            or_setting(caps.max_unpacked_bytes, "MEMORY_RESTORE_MAX_BYTES"),
            or_setting(caps.max_sealed_bytes, "MEMORY_DOWNLOAD_MAX_BYTES")};
}

Result<MemoryCollectResult> collect_memory_files(std::string_view wallet_key,
                                                 const std::optional<std::string>& last_hash,
                                                 const BackupCaps& requested_caps) {
    const auto files = TRY(list_memory_files());
    MemoryCollectResult result;
    if (files.empty()) {
        result.status = "empty";
        return result;
    }
    const auto digest = content_hash(files);
    result.content_hash = digest.hash;
    result.file_count = static_cast<uint32_t>(files.size());
    result.total_size = digest.total_size;
    // A set its restore would refuse is refused here, before anything leaves the machine.
    const auto caps = resolve_backup_caps(requested_caps);
    if (digest.readable > caps.max_entries) {
        return fail(fmt::format("Too many memory files to back up: {} (a restore takes at most {})", digest.readable,
                                caps.max_entries));
    }
    if (digest.total_size > caps.max_unpacked_bytes) {
        return fail(fmt::format("Memory files too large to back up: {} bytes (a restore takes at most {})",
                                digest.total_size, caps.max_unpacked_bytes));
    }
    if (last_hash && *last_hash == digest.hash) {
        result.status = "no_change";
        return result;
    }

    std::lock_guard guard(memory_backup_file_lock());
    auto temp = platform::user_temp_dir();
    if (!temp) return fail(fmt::format("Failed to create encrypted file: {}", temp.error()));
    const auto encrypted_path = *temp / kMemoryEncryptedFileName;
    (void)platform::remove_file(*temp / kMemoryArchiveFileName);
    (void)platform::remove_file(encrypted_path);

    // The plaintext archive stays in memory; only the sealed form is written.
    MemoryArchiveWriter writer;
    for (const auto& entry : files) {
        auto data = read_member_file(entry.path);
        if (!data) continue;
        TRY(writer.add(entry.rel_path, *data));
    }
    const auto archive = TRY(writer.finish());

    auto sealed = encrypt_backup(derive_backup_key(wallet_key), archive);
    if (!sealed) return fail(fmt::format("Encryption failed: {}", sealed.error()));
    if (sealed->size() > caps.max_sealed_bytes) {
        return fail(fmt::format("Encrypted backup too large: {} bytes (a download takes at most {})", sealed->size(),
                                caps.max_sealed_bytes));
    }

    auto file = platform::File::create(encrypted_path, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!file) return fail(fmt::format("Failed to create encrypted file: {}", file.error().message()));
    const std::string_view bytes(*sealed);
    Status written;
    if (auto nonce = file->write_all(bytes.substr(0, kBackupNonceSize)); !nonce) {
        written = fail(fmt::format("Failed to write nonce: {}", nonce.error().message()));
    } else if (auto rest = file->write_all(bytes.substr(kBackupNonceSize)); !rest) {
        written = fail(fmt::format("Failed to write ciphertext: {}", rest.error().message()));
    } else if (auto closed = file->close(); !closed) {
        written = fail(fmt::format("Failed to write ciphertext: {}", closed.error().message()));
    }
    if (!written) {
        (void)file->close();
        (void)platform::remove_file(encrypted_path);
        return fail(written.error());
    }

    result.encrypted_path = encrypted_path.string();
    result.status = "ready";
    return result;
}

}  // namespace kestrun::account
