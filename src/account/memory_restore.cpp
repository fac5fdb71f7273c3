#include "account/memory_restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <utility>

#include "account/backup_crypto.h"
#include "account/memory_backup_collect.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::account {

namespace {

struct ReadArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string archive_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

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

Status write_all(int fd, const char* data, size_t length) {
    size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        written += static_cast<size_t>(n);
    }
    return {};
}

std::string temporary_name(const std::string& final_name) {
    unsigned char random[6] = {};
    RAND_bytes(random, sizeof random);
    std::string suffix;
    for (unsigned char b : random) suffix += fmt::format("{:02x}", b);
    return fmt::format(".{}.restore-{}", final_name.substr(0, 100), suffix);
}

void skip_entry(std::string_view name, std::string_view why) {
    debug_log(fmt::format("[MemoryRestore] skipped {}: {}", platform::utf8_lossy(name), why));
}

}  // namespace

ordered_json to_json(const RestoreResult& result) {
    ordered_json out = ordered_json::object();
    out["files"] = result.files;
    out["file_count"] = static_cast<uint32_t>(result.files.size());
    return out;
}

Result<RestoreResult> restore_memory_archive(std::string_view bytes, const fs::path& root,
                                             const RestoreLimits& limits) {
    const uint64_t max_bytes = limits.max_bytes != 0 ? limits.max_bytes : numeric_setting("MEMORY_RESTORE_MAX_BYTES");
    const uint64_t max_entries =
        limits.max_entries != 0 ? limits.max_entries : numeric_setting("MEMORY_RESTORE_MAX_ENTRIES");

    std::unique_ptr<struct archive, ReadArchiveFree> reader(archive_read_new());
    if (!reader) return fail("Failed to read entry: cannot allocate archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return fail(fmt::format("Failed to read entry: {}", archive_text(reader.get())));
    }

    RestoreResult result;
    Fd root_fd;  // opened when the first file is written
    uint64_t entries = 0;
    uint64_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return fail(fmt::format("Failed to read entry: {}", archive_text(reader.get())));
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

        if (!root_fd) {
            std::error_code ec;
            fs::create_directories(root, ec);
            if (ec) return fail(fmt::format("Failed to create dir {}: {}", root.string(), ec.message()));
            const auto canonical_root = fs::canonical(root, ec);
            if (ec) return fail(fmt::format("Failed to canonicalize home: {}", ec.message()));
            root_fd = Fd(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!root_fd) return fail(fmt::format("Failed to canonicalize home: {}", std::strerror(errno)));
        }

        // Walk down folder by folder; a link on the way ends the entry, any other non-folder fails the restore.
        Fd dir(::dup(root_fd.get()));
        fs::path parent_path = root;
        for (size_t i = 0; i + 1 < parts->size(); ++i) parent_path /= (*parts)[i];
        bool contained = true;
        for (size_t i = 0; i + 1 < parts->size(); ++i) {
            const auto& part = (*parts)[i];
            if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
                return fail(fmt::format("Failed to create dir {}: {}", parent_path.string(), std::strerror(errno)));
            }
            Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next) {
                struct stat st {};
                if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
                    !S_ISDIR(st.st_mode)) {
                    return fail(
                        fmt::format("Failed to create dir {}: {}", parent_path.string(), std::strerror(EEXIST)));
                }
                contained = false;
                break;
            }
            dir = std::move(next);
        }
        if (!contained) {
            skip_entry(name, "a folder on its path is a link or cannot be opened");
            continue;
        }

        const auto& final_name = parts->back();
        const auto temp_name = temporary_name(final_name);
        Fd out(::openat(dir.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return fail(fmt::format("Failed to write {}: {}", name, std::strerror(errno)));
        auto discard = [&] { ::unlinkat(dir.get(), temp_name.c_str(), 0); };

        char buffer[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) {
                discard();
                return fail(fmt::format("Failed to read {}: {}", name, archive_text(reader.get())));
            }
            if (auto w = write_all(out.get(), buffer, static_cast<size_t>(n)); !w) {
                discard();
                return fail(fmt::format("Failed to write {}: {}", name, w.error()));
            }
        }
        const bool synced = ::fsync(out.get()) == 0;
        if (const int fd = out.release(); ::close(fd) != 0 || !synced) {
            const int saved = errno;
            discard();
            return fail(fmt::format("Failed to write {}: {}", name, std::strerror(saved)));
        }
        if (::renameat(dir.get(), temp_name.c_str(), dir.get(), final_name.c_str()) != 0) {
            const int saved = errno;
            discard();
            return fail(fmt::format("Failed to write {}: {}", name, std::strerror(saved)));
        }
        result.files.push_back(name);
    }
    return result;
}

Result<RestoreResult> download_and_restore(const std::string& backup_id, const std::string& wallet_key,
                                           const std::string& api_base, const std::string& token,
                                           const DownloadLimits& download, const RestoreLimits& restore) {
    if (auto base = check_api_base(api_base); !base) return fail(base.error());
    auto root = home_state_dir();
    if (!root) return fail(root.error());

    auto body = download_memory_backup(backup_id, api_base, token, download);
    if (!body) return fail(body.error());
    if (body->size() < kBackupNonceSize) return fail("Downloaded file too small (corrupted?)");

    auto archive = decrypt_backup(derive_backup_key(wallet_key), *body);
    if (!archive) return fail(archive.error());

    auto restored = restore_memory_archive(*archive, *root, restore);
    if (restored) debug_log(fmt::format("[MemoryRestore] restored {} files", restored->files.size()));
    return restored;
}

}  // namespace kestrun::account
