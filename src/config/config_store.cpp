#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/files.h"

namespace kestrun::store_detail {

namespace {

std::string system_text(int code) { return std::strerror(code); }

Status write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

std::unique_lock<std::mutex> lock_file(const fs::path& target) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto absolute = fs::absolute(target, ec);
    const std::string key = (ec ? target : absolute).lexically_normal().string();
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(table_lock);
        auto& slot = locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    return std::unique_lock(*lock);
}

Result<std::optional<std::string>> read_bytes(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(system_text(errno));
    auto bytes = platform::read_to_end(fd);
    ::close(fd);
    if (!bytes) return fail(system_text(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

Status create_parent(const fs::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    return {};
}

Status replace_file(const fs::path& path, std::string_view bytes) {
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    // mkostemp creates the file 0600 and exclusively, so nothing else is written through it.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail(system_text(errno));
    const fs::path temp = pattern;
    auto abandon = [&](const std::string& cause) -> Status {
        ::unlink(temp.c_str());
        return fail(cause);
    };
    if (auto written = write_all(fd, bytes); !written) {
        ::close(fd);
        return abandon(written.error());
    }
    if (::fsync(fd) != 0) {
        const int saved = errno;
        ::close(fd);
        return abandon(system_text(saved));
    }
    if (::close(fd) != 0) return abandon(system_text(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(system_text(errno));
    sync_folder(folder);
    return {};
}

void copy_backup(const fs::path& from, const fs::path& to) {
    auto bytes = read_bytes(from);
    if (!bytes || !*bytes) return;
    (void)replace_file(to, **bytes);
}

}  // namespace kestrun::store_detail
