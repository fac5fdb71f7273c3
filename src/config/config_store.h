#pragma once
// ConfigStore: the one way the panel rewrites a JSON file of its own or of the gateway
// (the gateway configuration, panel-config.json, panel-channels.json, employees.json, ...).
//
// - Every change is a read-modify-write under the file's write lock, so two commands that
//   change the same file at once never lose each other's changes, even in two panel
//   processes: the lock is a lock file beside it (".<name>.lock") that every panel
//   process takes, plus a mutex per file inside this process.
// - The new text goes to a temporary file in the same folder, is flushed to disk and
//   renamed over the old file: a crash or a full disk leaves the old file whole. Each
//   write first removes temporary files that killed writers left beside the file.
// - Values nested deeper than 512 levels are neither read nor written, and a text longer
//   than KESTRUN_CONFIG_MAX_BYTES (16 MiB) is refused before anything is written.
// - Files are written with mode 0600 (they hold tokens and keys). A link in the file's
//   place is followed: the file it points to is replaced, the link stays.
// - An existing file that cannot be read or parsed is, by default, an error and is left
//   untouched (IfUnreadable::Fail). Files whose owners say "anything unusable counts as
//   empty" choose IfUnreadable::StartFresh.
//
// Use:
//   StoreOptions<json> options;            // defaults: the gateway configuration's texts
//   options.texts = {...};                 // or this file's own error texts, each with one {}
//   Status done = ConfigStore::update<json>(path, [&](json& doc) -> Result<Change> {
//       doc["mode"] = "local";
//       return Change::Write;              // Change::Keep writes nothing; an error aborts
//   }, options);
//
//   Result<json> doc = ConfigStore::load<json>(path, options);   // missing file: options.fresh
//   Status saved = ConfigStore::store<json>(path, doc, options);  // replace whole, no reading
//
// `ordered_json` works the same way for files whose member order matters. The default
// serialiser writes two-space indentation with no line break at the end; another form
// is one `serialise` function away, and a stricter reader (duplicate members refused,
// a record's shape checked) one `parse` function away. The modify function runs under the file's lock: it
// must not call the store for the same file.
//
// Other writers of the same file (the gateway's command line run by the panel, say) run
// while holding its lock, and call nothing of the store for that file meanwhile:
//   auto lock = ConfigStore::lock(path);  // Result<WriteLock>; released when destroyed
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/outcome.h"
#include "platform/file_lock.h"

namespace kestrun::config {

namespace fs = std::filesystem;

// What a modify function asks for.
enum class Change { Write, Keep };

// How an update treats an existing file that cannot be read (not UTF-8, a folder, no
// permission) or parsed.
enum class IfUnreadable {
    Fail,        // answer the read or parse error; the file stays as it is
    StartFresh,  // treat it as missing: start from `fresh` and replace it
};

// The error texts of one file, each with one {} for the cause.
struct StoreTexts {
    std::string read = "Failed to read config file: {}";
    std::string parse = "Failed to parse config: {}";
    std::string create_dir = "Failed to create config directory: {}";
    std::string serialise = "Failed to serialize config: {}";
    std::string write = "Failed to write config file: {}";
};

template <class J = json>
struct StoreOptions {
    J fresh = J::object();  // the value of a missing file
    IfUnreadable if_unreadable = IfUnreadable::Fail;
    std::function<Result<std::string>(const J&)> serialise = {};  // empty: pretty_json_text
    std::function<Result<J>(std::string_view)> parse = {};        // empty: parse_json_strict
    std::optional<fs::path> backup = {};  // copy the old file here before writing (failure ignored)
    std::optional<uint64_t> max_bytes = {};  // the longest text written; empty: KESTRUN_CONFIG_MAX_BYTES
    StoreTexts texts = {};
};

// A file's write lock: the lock file ".<name>.lock" beside it, shared by every process,
// and this process's mutex for the file. Released when destroyed.
class WriteLock {
public:
    WriteLock(std::unique_lock<std::mutex> in_process, platform::FileLock across_processes)
        : in_process_(std::move(in_process)), across_processes_(std::move(across_processes)) {}

private:
    std::unique_lock<std::mutex> in_process_;
    platform::FileLock across_processes_;
};

namespace detail {

// The lock file of `target`: ".<name>.lock" in the same folder.
fs::path lock_path(const fs::path& target);
// Creates the parent folders. The error is the system's text.
Status create_parent(const fs::path& path);
// Copies `from` to `to` the same way as replace_file; failures are ignored.
void copy_backup(const fs::path& from, const fs::path& to);
// The longest text a write may have: `max_bytes`, else the setting CONFIG_MAX_BYTES.
uint64_t text_limit(std::optional<uint64_t> max_bytes);
// "the new text is longer than the limit of {} bytes"
std::string too_long(uint64_t limit);
// Under the lock: the leftovers of killed writers, the backup, the replacement.
Status write_text_locked(const fs::path& target, std::string_view text, const std::optional<fs::path>& backup,
                         const StoreTexts& texts);

}  // namespace detail

// The store's steps one by one, for files whose reading or writing the ConfigStore calls
// below do not fit (a record read without its lock, a file rewritten in pieces under one
// lock, a text that is not JSON). They keep the store's rules: the same lock, the same
// replacement by rename, the same link handling.

// The file that a write replaces: `path`, or the file a link there points to.
fs::path write_target(const fs::path& path);
// Takes the write lock of `target`, creating its folder first (the lock file lives
// there). The error is the given text with the cause.
Result<WriteLock> lock_file(const fs::path& target, const StoreTexts& texts = {});
// The file's bytes; nullopt when its metadata cannot be read (it does not exist).
// The error is the system's text.
Result<std::optional<std::string>> read_bytes(const fs::path& path);
// Temporary file in the same folder, fsync, rename. The error is the system's text.
Status replace_file(const fs::path& path, std::string_view bytes);

// One of the StoreTexts (its {} filled with `cause`).
inline std::string store_text(const std::string& text, std::string_view cause) {
    return fmt::format(fmt::runtime(text), cause);
}

// Why a file that exists could not be used.
enum class Unusable { No, Read, Parse };

template <class J>
struct Loaded {
    std::optional<J> value;  // nullopt when the file is missing
    Unusable unusable = Unusable::No;
    std::string cause;
};

// Reads and parses the file (with `parse`, else the strict JSON reader); never fails:
// what went wrong is in `unusable` and `cause`.
template <class J>
Loaded<J> load_value(const fs::path& path, const std::function<Result<J>(std::string_view)>& parse = {}) {
    Loaded<J> out;
    auto bytes = read_bytes(path);
    if (!bytes) {
        out.unusable = Unusable::Read;
        out.cause = bytes.error();
        return out;
    }
    if (!*bytes) return out;
    if (!is_valid_utf8(**bytes)) {
        out.unusable = Unusable::Read;
        out.cause = "stream did not contain valid UTF-8";
        return out;
    }
    auto parsed = parse ? parse(**bytes) : parse_json_strict<J>(**bytes);
    if (!parsed) {
        out.unusable = Unusable::Parse;
        out.cause = parsed.error();
        return out;
    }
    out.value = std::move(*parsed);
    return out;
}

// Writes `value` to `target` (a write_target) while its lock is held. Refuses a value
// nested too deeply and a text over the limit before anything is written.
template <class J>
Status write_locked(const fs::path& target, const J& value, const StoreOptions<J>& options) {
    const uint64_t limit = detail::text_limit(options.max_bytes);
    std::optional<std::string> text;
    if (options.serialise) {
        if (nested_deeper_than(value)) return fail(store_text(options.texts.serialise, nested_too_deep()));
        auto made = options.serialise(value);
        if (!made) return fail(store_text(options.texts.serialise, made.error()));
        if (made->size() <= limit) text = std::move(*made);
    } else {
        auto made = pretty_json_text_within<J>(value, limit);
        if (!made) return fail(store_text(options.texts.serialise, made.error()));
        text = std::move(*made);
    }
    if (!text) return fail(store_text(options.texts.write, detail::too_long(limit)));
    return detail::write_text_locked(target, *text, options.backup, options.texts);
}

class ConfigStore {
public:
    // Reads the file: a missing file gives `options.fresh`; an unreadable or unparsable
    // one gives `texts.read` or `texts.parse` (whatever `if_unreadable` says: a reader
    // decides itself what an error means to it).
    template <class J = json>
    static Result<J> load(const fs::path& path, const StoreOptions<J>& options = {}) {
        auto loaded = load_value<J>(path, options.parse);
        if (loaded.unusable == Unusable::Read) return fail(store_text(options.texts.read, loaded.cause));
        if (loaded.unusable == Unusable::Parse) return fail(store_text(options.texts.parse, loaded.cause));
        if (!loaded.value) return options.fresh;
        return std::move(*loaded.value);
    }

    // Read-modify-write under the file's lock. `modify` sees the current value (or
    // `fresh`) and answers whether to write it back; its error is passed on unchanged.
    template <class J = json>
    static Status update(const fs::path& path, const std::function<Result<Change>(J&)>& modify,
                         const StoreOptions<J>& options = {}) {
        const auto target = write_target(path);
        const auto guard = TRY(lock_file(target, options.texts));
        auto loaded = load_value<J>(target, options.parse);
        J value = options.fresh;
        if (loaded.unusable != Unusable::No) {
            if (options.if_unreadable == IfUnreadable::Fail) {
                const auto& text = loaded.unusable == Unusable::Read ? options.texts.read : options.texts.parse;
                return fail(store_text(text, loaded.cause));
            }
        } else if (loaded.value) {
            value = std::move(*loaded.value);
        }
        const auto change = TRY(modify(value));
        if (change == Change::Keep) return {};
        return write_locked(target, value, options);
    }

    // Replaces the file with `value` under the file's lock, without reading it.
    template <class J = json>
    static Status store(const fs::path& path, const J& value, const StoreOptions<J>& options = {}) {
        const auto target = write_target(path);
        const auto guard = TRY(lock_file(target, options.texts));
        return write_locked(target, value, options);
    }

    // Holds the file's write lock for a writer outside the store. The error is
    // "Failed to write config file: {}" with the cause.
    static Result<WriteLock> lock(const fs::path& path) { return lock_file(write_target(path)); }
};

}  // namespace kestrun::config
