/*
 * Carries out the store's steps on the file system: resolve a link, lock, read, and replace the
 * file. write_target comes before lock_file, so that writers arriving through a link and through
 * the real path meet at the same lock, and write_text_locked relies on its caller holding that
 * lock. The lower steps return bare causes, which the functions given StoreTexts wrap into full
 * messages.
 */
#include "config/config_store.h"

#include <map>
#include <memory>

#include <fmt/format.h>

#include "platform/files.h"
#include "shell/settings.h"

namespace kestrun::config {

fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

Result<WriteLock> lock_file(const fs::path& target, const StoreTexts& texts) {
    static std::mutex table_lock;
    // Entries are never erased and each mutex has its own allocation, so the pointer taken below
    // stays valid after `table_lock` is released.
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    auto absolute = fs::absolute(target, ec);
    // Normalised so that "x.json" and "a/../x.json" share one mutex.
    const std::string key = (ec ? target : absolute).lexically_normal().string();
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(table_lock);
        auto& slot = locks[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // Waits outside the scope of `table_lock`, so a busy file does not hold up writers of other
    // files.
    std::unique_lock in_process(*lock);
    if (auto made = detail::create_parent(target); !made) return fail(store_text(texts.create_dir, made.error()));
    const auto file = detail::lock_path(target);
    auto across = platform::FileLock::acquire(file);
    if (!across) {
        return fail(store_text(texts.write, fmt::format("cannot lock {}: {}", file.string(), across.error().message())));
    }
    return WriteLock(std::move(in_process), std::move(*across));
}

Result<std::optional<std::string>> read_bytes(const fs::path& path) {
    if (!platform::file_info(path)) return std::optional<std::string>{};
    auto file = platform::File::open_for_reading(path, platform::Links::Follow);
    if (!file) return fail(file.error().message());
    auto bytes = file->read_to_end();
    if (!bytes) return fail(bytes.error().message());
    return std::optional<std::string>(std::move(*bytes));
}

Status replace_file(const fs::path& path, std::string_view bytes) {
    if (auto written = platform::write_file_atomically(path, bytes); !written) return fail(written.error().message());
    return {};
}

namespace detail {

fs::path lock_path(const fs::path& target) {
    return target.parent_path() / fmt::format(".{}.lock", target.filename().string());
}

Status create_parent(const fs::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
    return {};
}

uint64_t text_limit(std::optional<uint64_t> max_bytes) {
    // A `max_bytes` of 0 is used as given and admits only an empty text, whereas a setting of 0
    // means the default.
    return max_bytes.value_or(settings::number("CONFIG_MAX_BYTES", settings::IfZero::UseDefault));
}

std::string too_long(uint64_t limit) { return fmt::format("the new text is longer than the limit of {} bytes", limit); }

Status write_text_locked(const fs::path& target, std::string_view text, const std::optional<fs::path>& backup,
                         const StoreTexts& texts) {
    if (auto made = create_parent(target); !made) return fail(store_text(texts.create_dir, made.error()));
    (void)platform::remove_stale_replacements(target);
    if (backup) {
        (void)platform::remove_stale_replacements(*backup);
        // Has to precede the replacement, after which `target` holds the new text.
        copy_backup(target, *backup);
    }
    if (auto written = replace_file(target, text); !written) return fail(store_text(texts.write, written.error()));
    return {};
}

void copy_backup(const fs::path& from, const fs::path& to) {
    auto bytes = read_bytes(from);
    // Covers a failed read and a missing file alike; a first write has nothing to copy.
    if (!bytes || !*bytes) return;
    (void)replace_file(to, **bytes);
}

}  // namespace detail

}  // namespace kestrun::config
