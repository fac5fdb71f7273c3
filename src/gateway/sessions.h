#pragma once
// The gateway's session files: ~/.drumvale/agents/<agent>/sessions/ holds the index
// sessions.json and one <sessionId>.jsonl transcript per session. The panel trims them
// before a gateway start and lets the interface follow a transcript as it grows.
//
// Session ids from the index are used only when they are plain file names, and every path
// is checked to lie inside the agents folder before it is read or deleted.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "shell/events.h"

namespace kestrun::gateway {

namespace fs = std::filesystem;

inline constexpr uint64_t kOversizedSessionBytes = 1048576;  // above this a transcript is cut
inline constexpr uint64_t kKeptSessionBytes = 204800;        // what a cut transcript keeps at most
inline constexpr size_t kPruneAboveMembers = 20;             // indexes larger than this are pruned
inline constexpr size_t kKeptPerCronJob = 2;

// ~/.drumvale/agents (the current folder stands in for a missing home).
fs::path session_agents_dir();

// True for a session id that can only name a file in its own folder.
bool is_plain_session_id(std::string_view id);

// Cuts every transcript above 1 MiB to the whole lines of its last 200 KiB, replacing the
// file atomically. Never fails; logs through gateway_log.
void truncate_oversized_sessions(const App& app);

// In every index of more than 20 members, keeps the 2 newest sessions of each cron job,
// deletes the others' transcripts and, when anything was pruned, the stray
// ".deleted." / ".partial" files. Never fails; logs through gateway_log.
void prune_cron_sessions(const App& app);

// The main agent's transcript path for a session key, or null.
// "read sessions.json: {}", "parse sessions.json: {}".
Result<json> resolve_session_file(std::string_view session_key);

// How much one read of a transcript may take. A page ends after the first whole line that
// brings the bytes it passed over to `page_bytes`; a line longer than `longest_line` is
// passed over (the offset moves beyond it, the debug log notes it), so a page holds at
// most page_bytes + longest_line bytes of lines, whatever the transcript's size.
inline constexpr uint64_t kSessionPageBytes = 1 << 20;
inline constexpr size_t kSessionReadBlock = 64 * 1024;
inline constexpr size_t kLongestSessionLine = 8 << 20;
struct SessionPageLimits {
    uint64_t page_bytes = kSessionPageBytes;
    size_t block_bytes = kSessionReadBlock;
    size_t longest_line = kLongestSessionLine;
};

// [lines, new offset]: a page of the whole lines appended after `offset`, without trailing
// white space, blank ones skipped. A last line without its line feed stays for the next
// read. The caller reads on from the new offset: while it moves, more may follow; an
// answer that leaves it where it was means nothing more has been ended yet.
// "open session file: {}", "read: {}", or the refusal of a path outside the agents folder.
Result<json> read_session_lines(std::string_view file_path, uint64_t offset, const SessionPageLimits& limits = {});

// The file's length. "stat: {}", or the refusal of a path outside the agents folder.
Result<uint64_t> get_session_file_size(std::string_view file_path);

}  // namespace kestrun::gateway
