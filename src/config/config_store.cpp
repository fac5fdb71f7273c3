#include "config/config_store.h"

#include <map>
#include <memory>

#include "platform/files.h"

namespace kestrun::config::detail {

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
    if (!platform::file_info(path)) return std::optional<std::string>{};
    auto file = platform::File::open_for_reading(path, platform::Links::Follow);
    if (!file) return fail(file.error().message());
    auto bytes = file->read_to_end();
    if (!bytes) return fail(bytes.error().message());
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
    if (auto written = platform::write_file_atomically(path, bytes); !written) return fail(written.error().message());
    return {};
}

void copy_backup(const fs::path& from, const fs::path& to) {
    auto bytes = read_bytes(from);
    if (!bytes || !*bytes) return;
    (void)replace_file(to, **bytes);
}

}  // namespace kestrun::config::detail
