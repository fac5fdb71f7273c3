#pragma once
// ConfigStore: the one way the panel rewrites a JSON file of its own or of the gateway
// (the gateway configuration, panel-config.json, panel-channels.json, employees.json, ...).
//
// - Every change is a read-modify-write under a process-wide lock for that file, so two
//   commands that change the same file at once never lose each other's changes.
// - The new text goes to a temporary file in the same folder, is flushed to disk and
//   renamed over the old file: a crash or a full disk leaves the old file whole.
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
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/json_text.h"
#include "shell/outcome.h"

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
    StoreTexts texts = {};
};

namespace detail {

// The file that a write replaces: `path`, or the file a link there points to.
fs::path write_target(const fs::path& path);
// Holds the process-wide lock of one file.
std::unique_lock<std::mutex> lock_file(const fs::path& target);
// The file's bytes; nullopt when its metadata cannot be read (it does not exist).
// The error is the system's text.
Result<std::optional<std::string>> read_bytes(const fs::path& path);
// Creates the parent folders. The error is the system's text.
Status create_parent(const fs::path& path);
// Temporary file in the same folder, fsync, rename. The error is the system's text.
Status replace_file(const fs::path& path, std::string_view bytes);
// Copies `from` to `to` the same way; failures are ignored.
void copy_backup(const fs::path& from, const fs::path& to);

inline std::string say(const std::string& text, std::string_view cause) {
    return fmt::format(fmt::runtime(text), cause);
}

enum class Unusable { No, Read, Parse };

template <class J>
struct Loaded {
    std::optional<J> value;  // nullopt when the file is missing
    Unusable unusable = Unusable::No;
    std::string cause;
};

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

template <class J>
Status write_locked(const fs::path& target, const J& value, const StoreOptions<J>& options) {
    if (auto made = create_parent(target); !made) return fail(say(options.texts.create_dir, made.error()));
    if (options.backup) copy_backup(target, *options.backup);
    auto text = options.serialise ? options.serialise(value) : pretty_json_text<J>(value);
    if (!text) return fail(say(options.texts.serialise, text.error()));
    if (auto written = replace_file(target, *text); !written) return fail(say(options.texts.write, written.error()));
    return {};
}

}  // namespace detail

class ConfigStore {
public:
    // Reads the file: a missing file gives `options.fresh`; an unreadable or unparsable
    // one gives `texts.read` or `texts.parse` (whatever `if_unreadable` says: a reader
    // decides itself what an error means to it).
    template <class J = json>
    static Result<J> load(const fs::path& path, const StoreOptions<J>& options = {}) {
        auto loaded = detail::load_value<J>(path, options.parse);
        if (loaded.unusable == detail::Unusable::Read) return fail(detail::say(options.texts.read, loaded.cause));
        if (loaded.unusable == detail::Unusable::Parse) return fail(detail::say(options.texts.parse, loaded.cause));
        if (!loaded.value) return options.fresh;
        return std::move(*loaded.value);
    }

    // Read-modify-write under the file's lock. `modify` sees the current value (or
    // `fresh`) and answers whether to write it back; its error is passed on unchanged.
    template <class J = json>
    static Status update(const fs::path& path, const std::function<Result<Change>(J&)>& modify,
                         const StoreOptions<J>& options = {}) {
        const auto target = detail::write_target(path);
        auto guard = detail::lock_file(target);
        auto loaded = detail::load_value<J>(target, options.parse);
        J value = options.fresh;
        if (loaded.unusable != detail::Unusable::No) {
            if (options.if_unreadable == IfUnreadable::Fail) {
                const auto& text = loaded.unusable == detail::Unusable::Read ? options.texts.read : options.texts.parse;
                return fail(detail::say(text, loaded.cause));
            }
        } else if (loaded.value) {
            value = std::move(*loaded.value);
        }
        const auto change = TRY(modify(value));
        if (change == Change::Keep) return {};
        return detail::write_locked(target, value, options);
    }

    // Replaces the file with `value` under the file's lock, without reading it.
    template <class J = json>
    static Status store(const fs::path& path, const J& value, const StoreOptions<J>& options = {}) {
        const auto target = detail::write_target(path);
        auto guard = detail::lock_file(target);
        return detail::write_locked(target, value, options);
    }
};

}  // namespace kestrun::config
