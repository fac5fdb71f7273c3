/*
 * Keeps the agents' session transcripts within bounds and serves them to the interface page by
 * page. Two maintenance passes walk the agents' sessions folders: one cuts oversized .jsonl files
 * down to their tail, the other removes older cron entries from sessions.json and afterwards the
 * files that belonged to them. For the interface, a session key is resolved to a transcript path,
 * whose size and lines can then be asked for. Such a path is checked again on each call, and each
 * page of lines comes with the offset to pass for the next one.
 */
#include "gateway/sessions.h"

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <vector>

#include "base/json_limits.h"
#include "base/json_text.h"
#include "config/config_store.h"
#include "config/state_dir.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "shell/logs.h"

namespace kestrun::gateway {

namespace {

constexpr const char* kOutsideAgents = "Session file path is outside the gateway's session folders";

double mib(uint64_t bytes) { return static_cast<double>(bytes) / 1024.0 / 1024.0; }

// Symbolic links and ".." are resolved for the part of the path that exists, so a file not yet
// there still gets a comparable form. On an error only the text of the path is normalised.
fs::path canonical_or_weak(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : resolved;
}

// Component-wise: `path` lies strictly below `base`.
bool lies_below(const fs::path& base, const fs::path& path) {
    // Comparing components rather than characters keeps "/a/agents2" from counting as below
    // "/a/agents". The base itself gives false, since nothing of the path is left after the loop.
    auto b = base.begin();
    auto p = path.begin();
    for (; b != base.end(); ++b, ++p) {
        if (p == path.end() || *b != *p) return false;
    }
    return p != path.end();
}

// The agents folder of the three commands (the temporary folder stands in for a home).
fs::path command_agents_dir() {
    if (auto home = platform::home_dir()) return *home / ".drumvale" / "agents";
    if (auto temp = platform::user_temp_dir()) return *temp / ".drumvale" / "agents";
    return fs::path("/nonexistent/.drumvale/agents");
}

// The canonical form of a path given by the interface, when it lies inside the agents folder.
Result<fs::path> checked_session_path(std::string_view file_path) {
    const auto base = canonical_or_weak(command_agents_dir());
    const auto candidate = canonical_or_weak(fs::path(std::string(file_path)));
    // Both sides are resolved before the comparison, so neither ".." nor a link can lead out of
    // the folder unnoticed. The absolute test is needed because weakly_canonical can leave a
    // relative path relative when no part of it exists.
    if (!candidate.is_absolute() || !lies_below(base, candidate)) return fail(kOutsideAgents);
    return candidate;
}

// Each agent's sessions folder that lies inside the agents folder.
std::vector<fs::path> sessions_dirs(const fs::path& agents) {
    std::vector<fs::path> dirs;
    const auto base = canonical_or_weak(agents);
    std::error_code ec;
    fs::directory_iterator it(agents, ec);
    if (ec) return dirs;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto sessions = it->path() / "sessions";
        std::error_code kind;
        if (!fs::is_directory(sessions, kind)) continue;
        // The resolved path is both tested and handed on, so a sessions folder that is a link to
        // somewhere outside is left out, and the passes work on the very path that was tested.
        auto resolved = canonical_or_weak(sessions);
        if (lies_below(base, resolved)) dirs.push_back(resolved);
    }
    return dirs;
}

// The tail to keep: the bytes after the first line feed of the last kKeptSessionBytes.
Result<std::string> read_kept_tail(const fs::path& path, uint64_t length) {
    auto file = platform::File::open_for_reading(path, platform::Links::Follow);
    if (!file) return fail(file.error().message());
    // The subtraction is unsigned, so length must not be less than kKeptSessionBytes. The caller
    // passes only files larger than kOversizedSessionBytes, which therefore must not be set below
    // the kept size.
    std::string buffer = file->read_at(length - kKeptSessionBytes, kKeptSessionBytes);
    const auto lf = buffer.find('\n');
    // The window usually opens in the middle of a line, and that fragment would not parse:
    // "ab}\n{c}\n" becomes "{c}\n". Without a line feed the whole window is kept.
    if (lf != std::string::npos) buffer.erase(0, lf + 1);
    return buffer;
}

// The key must contain ":cron:", as prune_one ensures before calling; the 6 is that marker's
// length. In "agent:main:cron:job7:run:3" the marker is at 10, so the id runs from 16 up to the
// colon at 20: "job7". Without a further colon it runs to the end of the key.
std::string job_id_of(std::string_view key) {
    const auto at = key.find(":cron:");
    const auto start = at + 6;
    const auto end = key.find(':', start);
    return std::string(key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// An entry without a numeric updatedAt counts as 0, so it sorts behind entries with a positive
// time and is among the first to be pruned.
double updated_at(const ordered_json& value) {
    if (!value.is_object()) return 0;
    auto it = value.find("updatedAt");
    if (it == value.end() || !it->is_number()) return 0;
    return it->get<double>();
}

bool remove_session_file(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is removed as a link. A real
    // folder is refused, because fs::remove would delete an empty one.
    if (fs::is_directory(fs::symlink_status(path, ec))) return false;
    return fs::remove(path, ec) && !ec;
}

// Works in two stages: the update callback picks and erases index entries and notes their session
// ids, then the files are deleted. The counters and ids are captured by reference to carry the
// result from one stage to the other.
void prune_one(const App& app, const fs::path& sessions) {
    const auto index = sessions / "sessions.json";
    size_t before = 0, after = 0;
    bool pruned = false;
    std::vector<std::string> doomed_ids;
    config::StoreOptions<ordered_json> options;
    // The gateway's order decides ties; the rewrite has the members sorted, as every file
    // the panel rewrites.
    options.serialise = [](const ordered_json& value) -> Result<std::string> {
        return pretty_json_text<json>(TRY(parse_json_limited(value.dump())));
    };
    auto done = config::ConfigStore::update<ordered_json>(
        index,
        [&](ordered_json& document) -> Result<config::Change> {
            // The threshold counts all members, not just cron ones; at or below it the index stays
            // as it is, however many runs a single job has.
            if (!document.is_object() || document.size() <= kPruneAboveMembers) return config::Change::Keep;
            before = document.size();
            std::map<std::string, std::vector<std::pair<std::string, double>>> groups;
            for (const auto& [key, value] : document.items()) {
                if (key.find(":cron:") == std::string::npos) continue;
                groups[job_id_of(key)].emplace_back(key, updated_at(value));
            }
            std::vector<std::string> removal;
            for (auto& [job, members] : groups) {
                if (members.size() <= kKeptPerCronJob) continue;
                // Newest first, and stable so that equal times keep their order in the document.
                // If the limit were 2, times 30, 10, 20 would sort to 30, 20, 10 and the entry
                // with 10 would go.
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.second > b.second; });
                for (size_t i = kKeptPerCronJob; i < members.size(); ++i) removal.push_back(members[i].first);
            }
            if (removal.empty()) return config::Change::Keep;
            for (const auto& key : removal) {
                auto it = document.find(key);
                if (it == document.end()) continue;
                // The session id has to be taken before the erase, which destroys the entry and
                // invalidates the iterator.
                if (it->is_object()) {
                    auto id = it->find("sessionId");
                    if (id != it->end() && id->is_string()) doomed_ids.push_back(id->get<std::string>());
                }
                document.erase(it);
            }
            after = document.size();
            pruned = true;
            return config::Change::Write;
        },
        options);
    // Files are touched only once the shortened index has been stored. After a failed update the
    // entries still stand in the index, so their transcripts must stay too.
    if (!done || !pruned) return;

    size_t deleted = 0;
    for (const auto& id : doomed_ids) {
        // The id comes from the document and becomes part of a path, so one with a separator is
        // skipped rather than followed to another folder.
        if (is_plain_session_id(id) && remove_session_file(sessions / (id + ".jsonl"))) ++deleted;
    }
    std::error_code ec;
    fs::directory_iterator it(sessions, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            // The lossy name serves only for matching; the removal uses the entry's own path, so a
            // file whose name is not UTF-8 can still be deleted. This sweep for leftovers runs
            // only when entries were pruned.
            const auto name = platform::utf8_lossy(it->path().filename().string());
            if ((name.find(".deleted.") != std::string::npos || name.ends_with(".partial")) &&
                remove_session_file(it->path())) {
                ++deleted;
            }
        }
    }
    gateway_log(app, "info",
                fmt::format("[SessionCleanup] Pruned cron sessions in {}: {} -> {} entries, {} files deleted",
                            sessions.string(), before, after, deleted));
}

}  // namespace

fs::path session_agents_dir() {
    auto home = platform::home_dir().value_or(fs::path("."));
    return home / ".drumvale" / "agents";
}

bool is_plain_session_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 brings the NUL into the searched set; built from a plain C string, the
    // view would end before it.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void truncate_oversized_sessions(const App& app) {
    for (const auto& sessions : sessions_dirs(session_agents_dir())) {
        std::error_code ec;
        fs::directory_iterator it(sessions, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto path = it->path();
            if (path.extension() != ".jsonl") continue;
            const auto info = platform::link_info(path);
            if (!info || info->kind != platform::FileKind::Regular) continue;
            const auto length = info->size;
            // A file of exactly the limit is left alone. The length measured here also fixes where
            // read_kept_tail starts reading.
            if (length <= kOversizedSessionBytes) continue;
            gateway_log(app, "warn",
                        fmt::format("[SessionCleanup] Oversized session file: {} ({:.1f}MB > {}MB), truncating to "
                                    "last {:.1f}MB",
                                    path.string(), mib(length), kOversizedSessionBytes / 1024 / 1024,
                                    mib(kKeptSessionBytes)));
            auto tail = read_kept_tail(path, length);
            // A file that cannot be read or rewritten is logged and passed over, so it does not
            // stop the remaining ones from being cut.
            if (!tail) {
                gateway_log(app, "error", fmt::format("[SessionCleanup] Failed to open {}: {}", path.string(), tail.error()));
                continue;
            }
            if (auto written = config::replace_file(path, *tail); !written) {
                gateway_log(app, "error", fmt::format("[SessionCleanup] Failed to write truncated file {}: {}",
                                                      path.string(), written.error()));
                continue;
            }
            gateway_log(app, "info",
                        fmt::format("[SessionCleanup] Truncated {} from {:.1f}MB to {:.1f}MB", path.string(),
                                    mib(length), mib(tail->size())));
        }
    }
}

void prune_cron_sessions(const App& app) {
    for (const auto& sessions : sessions_dirs(session_agents_dir())) prune_one(app, sessions);
}

// Looks only in the index of the agent "main". A null result means there is no usable transcript
// for the key, while an index that cannot be read or parsed is an error, so the interface can tell
// the two apart.
Result<json> resolve_session_file(std::string_view session_key) {
    const auto agents = command_agents_dir();
    const auto index = agents / "main/sessions/sessions.json";
    auto bytes = config::read_bytes(index);
    if (!bytes) return fail(fmt::format("read sessions.json: {}", bytes.error()));
    if (!*bytes) return nullptr;
    if (!is_valid_utf8(**bytes)) return fail("read sessions.json: stream did not contain valid UTF-8");
    auto document = parse_json_strict<json>(**bytes);
    if (!document) return fail(fmt::format("parse sessions.json: {}", document.error()));
    if (!document->is_object()) return nullptr;
    auto member = document->find(session_key);
    if (member == document->end() || !member->is_object()) return nullptr;
    auto id = member->find("sessionId");
    if (id == member->end() || !id->is_string() || !is_plain_session_id(id->get<std::string>())) return nullptr;
    const auto transcript = index.parent_path() / (id->get<std::string>() + ".jsonl");
    if (!platform::path_exists(transcript)) return nullptr;
    // A plain id rules out separators, but the .jsonl file may itself be a link, so its resolved
    // location is tested as well. The path returned is the unresolved one, which
    // read_session_lines resolves and checks again.
    if (!lies_below(canonical_or_weak(agents), canonical_or_weak(transcript))) return nullptr;
    return platform::utf8_lossy(transcript.string());
}

namespace {

// One whole, valid UTF-8 sequence as its code point.
char32_t code_point_of(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    // The shift leaves just the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 80 A8 the value goes 0x2, 0x80, 0x2028, as each later byte adds six bits.
    char32_t code_point = lead & (0x7F >> sequence.size());
    for (size_t i = 1; i < sequence.size(); ++i) {
        code_point = (code_point << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
    }
    return code_point;
}

// The length of a valid UTF-8 line without its trailing Unicode white space (the carriage
// return among it); found from the end, so a long line is not copied to learn it.
size_t length_without_trailing_white_space(std::string_view line) {
    size_t end = line.size();
    while (end > 0) {
        // Moves back over continuation bytes to the lead byte, so that a white space of several
        // bytes is judged whole. For "ab", U+00A0 and a carriage return (5 bytes) the end goes 5,
        // 4, 2 and stops at "b".
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        if (!platform::is_unicode_white_space(code_point_of(line.substr(start, end - start)))) break;
        end = start;
    }
    return end;
}

// Collects a page of lines from the bytes after an offset, block by block. Only whole lines
// count: the offset moves past each line feed, and bytes after the last one stay unread for
// the next page. Holds the page, the line being gathered and one block.
class SessionPage {
public:
    // The file name and the limits are not copied, so both must outlive the page.
    SessionPage(std::string_view file, uint64_t offset, const SessionPageLimits& limits)
        : file_(file), offset_(offset), limits_(limits) {}

    // Takes the next block (which follows the last one); false once the page is full.
    bool take(std::string_view block) {
        while (!block.empty()) {
            const auto lf = block.find('\n');
            const auto piece = block.substr(0, lf);
            gathered_ += piece.size();
            // gathered_ goes on counting after the text is dropped. It only grows until the line
            // ends, so later pieces of the same line are dropped too, and end_line still knows the
            // full length to move the offset by.
            if (gathered_ > limits_.longest_line) {
                std::string().swap(line_);  // too long to keep: passed over at its end
            } else {
                line_.append(piece);
            }
            // The unfinished line stays in line_ and gathered_ for the next block. If no further
            // block comes, offset_ still points at its start, so the next page reads it again in
            // full.
            if (lf == std::string_view::npos) return true;
            block.remove_prefix(lf + 1);
            end_line();
            // Tested only after a whole line, so a page can exceed page_bytes by part of its last
            // line, and a single large line cannot stall the reader. With a limit of 100, lines of
            // 60 and 70 bytes are both taken and the page ends at 130.
            if (passed_ >= limits_.page_bytes) return false;
        }
        return true;
    }

    // Callable only on an rvalue because it moves the lines out, which leaves the page spent.
    json answer() && { return json::array({std::move(lines_), offset_}); }

private:
    void end_line() {
        // The extra byte is the line feed, which is not in gathered_: "abc\n" at offset 100 moves
        // the offset to 104.
        const uint64_t length = gathered_ + 1;
        if (gathered_ > limits_.longest_line) {
            debug_log(fmt::format("[Sessions] Passed over a line of {} bytes at offset {} in {}: longer than {} bytes",
                                  gathered_, offset_, file_, limits_.longest_line));
        } else {
            // Repairing and trimming change only the text handed out. The offset advances by the
            // raw length taken above, so it stays true to the bytes in the file.
            std::string line = is_valid_utf8(line_) ? std::move(line_) : platform::utf8_lossy(line_);
            line.resize(length_without_trailing_white_space(line));
            if (!line.empty()) lines_.push_back(std::move(line));
        }
        // line_ may have been moved from, which leaves its content unspecified; clearing makes it
        // empty for the next line.
        line_.clear();
        if (line_.capacity() > limits_.block_bytes) line_.shrink_to_fit();  // a long line's room goes with it
        gathered_ = 0;
        offset_ += length;
        passed_ += length;
    }

    std::string_view file_;
    uint64_t offset_;
    const SessionPageLimits& limits_;
    json lines_ = json::array();
    std::string line_;       // the line being gathered, up to the longest kept
    uint64_t gathered_ = 0;  // its length so far
    uint64_t passed_ = 0;    // bytes of whole lines taken, blank and passed-over ones too
};

}  // namespace

Result<json> read_session_lines(std::string_view file_path, uint64_t offset, const SessionPageLimits& limits) {
    const auto path = TRY(checked_session_path(file_path));
    auto file = platform::File::open_for_reading(path, platform::Links::Follow);
    if (!file) return fail(fmt::format("open session file: {}", file.error().message()));
    const auto info = file->info();
    // An offset at or past the end is no error: the caller gets no lines and the same offset back,
    // and can ask again once the file has grown.
    if (!info || offset >= info->size) return json::array({json::array(), offset});

    // What the gateway appends meanwhile waits for the next page.
    SessionPage page(file_path, offset, limits);
    // A block size of zero would ask for empty reads, which the loop takes for the end of the
    // file, so at least one byte is read at a time.
    const size_t block_bytes = std::max<size_t>(limits.block_bytes, 1);
    for (uint64_t at = offset; at < info->size;) {
        auto block = file->read_range(at, static_cast<size_t>(std::min<uint64_t>(block_bytes, info->size - at)));
        if (!block) return fail(fmt::format("read: {}", block.error().message()));
        if (block->empty()) break;  // the file was cut meanwhile
        // Advances by what was really read, so a short read leaves no gap before the next block.
        at += block->size();
        if (!page.take(*block)) break;
    }
    return std::move(page).answer();
}

// Counts all bytes, an unfinished last line included, so the size can be larger than the offset
// read_session_lines returns after its last page.
Result<uint64_t> get_session_file_size(std::string_view file_path) {
    const auto path = TRY(checked_session_path(file_path));
    const auto info = platform::file_info(path);
    if (!info) return fail(fmt::format("stat: {}", info.error().message()));
    return info->size;
}

}  // namespace kestrun::gateway
