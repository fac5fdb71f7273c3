/*
 * Exercises the upkeep and reading of per-agent session transcripts: cutting oversized .jsonl
 * files, pruning cron entries from sessions.json, resolving a session key to its file, and reading
 * a transcript in pages by byte offset. The tests write real files below the fixture's home, make
 * one call, then compare the files left on disk, the returned JSON and the messages recorded by
 * the emitter. A read answers a two-element array of lines and next offset, and the caller passes
 * that offset to its following read. The paging tests share a helper that repeats this until the
 * offset stands still and measures what each read cost.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "gateway/sessions.h"
#include "gateway_fixture.h"
#include "platform/files.h"
#include "support/recording_emitter.h"

namespace kestrun::gateway {
namespace {

using testing::slurp;
using testing::write_text;

class SessionsTest : public testing::GatewayTest {
protected:
    // Only builds the path and creates nothing, so a test can also name folders and files that
    // must not exist.
    fs::path sessions(const std::string& agent = "main") const { return home() / ".drumvale/agents" / agent / "sessions"; }
    App app{std::make_shared<RecordingEmitter>()};
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        // The cast holds because `app` is built with a RecordingEmitter. The event name is ignored
        // and the payload is const, so an event recorded here without a "message" member would
        // make the lookup undefined.
        for (const auto& [name, payload] : static_cast<RecordingEmitter&>(*app.events).events()) {
            out.push_back(payload["message"]);
        }
        return out;
    }
};

TEST_F(SessionsTest, TranscriptsAboveOneMiBKeepTheWholeLinesOfTheirLastTail) {
    // Exactly at the limit: untouched.
    const std::string at_limit(kOversizedSessionBytes, 'a');
    write_text(sessions() / "at.jsonl", at_limit);
    // One byte over: the tail starts after the first line feed of the last 204800 bytes.
    std::string over(kOversizedSessionBytes + 1 - kKeptSessionBytes, 'x');
    // These 13 bytes open the kept tail and end in its first line feed, so they are dropped as the
    // rest of a cut line. The file is one byte over the limit and shrinks to 204800 - 13 = 204787
    // bytes.
    const std::string tail_head = "partial line\n";
    std::string tail = tail_head + std::string(kKeptSessionBytes - tail_head.size() - 1, 'y') + "\n";
    write_text(sessions() / "over.jsonl", over + tail);
    // Over the limit with no line feed in the tail: all 204800 bytes remain.
    write_text(sessions("helper") / "flat.jsonl", std::string(kOversizedSessionBytes + 10, 'z'));
    // Other extensions are never cut.
    write_text(sessions() / "big.json", std::string(kOversizedSessionBytes + 10, 'q'));

    // One call handles the folders of both agents, "main" and "helper".
    truncate_oversized_sessions(app);

    EXPECT_EQ(fs::file_size(sessions() / "at.jsonl"), kOversizedSessionBytes);
    EXPECT_EQ(slurp(sessions() / "over.jsonl"), tail.substr(tail_head.size()));
    EXPECT_EQ(fs::file_size(sessions("helper") / "flat.jsonl"), kKeptSessionBytes);
    EXPECT_EQ(fs::file_size(sessions() / "big.json"), kOversizedSessionBytes + 10);
    const auto log = messages();
    // Searched for rather than expected at a fixed place, because the helper's file is cut in the
    // same call and folder order is not guaranteed. 204800 bytes are 0.195 MiB, shown as 0.2MB.
    EXPECT_NE(std::find(log.begin(), log.end(),
                        fmt::format("[SessionCleanup] Oversized session file: {} (1.0MB > 1MB), truncating to last 0.2MB",
                                    (sessions() / "over.jsonl").string())),
              log.end());
    EXPECT_NE(std::find(log.begin(), log.end(),
                        fmt::format("[SessionCleanup] Truncated {} from 1.0MB to 0.2MB", (sessions() / "over.jsonl").string())),
              log.end());
}

// An index with `fillers` plain sessions plus the given cron sessions.
json make_index(int fillers, const std::vector<std::tuple<std::string, std::string, double>>& cron) {
    // Starts as an object so that an index without members is written as {} and not as null.
    json index = json::object();
    for (int i = 0; i < fillers; ++i) index[fmt::format("agent:main:kestrun:direct:d{:02}", i)] = {{"sessionId", fmt::format("s{}", i)}, {"updatedAt", i}};
    // The "extra" member stands for data the pruning does not use; it lets a test see that kept
    // entries are written back whole.
    for (const auto& [key, id, at] : cron) index[key] = {{"sessionId", id}, {"updatedAt", at}, {"extra", {{"kept", true}}}};
    return index;
}

TEST_F(SessionsTest, PruningKeepsTheTwoNewestOfEachCronJobAboveTwentyMembers) {
    // The three job1 keys form one group although one has no run part and two differ in theirs. By
    // time 3 and 2 stay and 1 goes, which leaves 20 of 21 members. The two keys with an empty job
    // name both stay.
    const std::vector<std::tuple<std::string, std::string, double>> cron = {
        {"a:cron:job1:run1", "old", 1}, {"a:cron:job1", "mid", 2}, {"a:cron:job1:run3", "new", 3},
        {"a:cron:", "e1", 5},           {"b:cron:", "e2", 6}};
    // 16 plain + 5 cron = 21 members.
    write_text(sessions() / "sessions.json", make_index(16, cron).dump());
    // Three of these go: old.jsonl with its pruned entry, the ".deleted." file and y.partial.
    // x.partial.jsonl stays because ".partial" is not its ending.
    for (const char* f : {"old.jsonl", "mid.jsonl", "new.jsonl", "x.jsonl.deleted.1", "x.partial.jsonl", "y.partial"}) {
        write_text(sessions() / f, "{}\n");
    }

    prune_cron_sessions(app);

    auto index = json::parse(slurp(sessions() / "sessions.json"));
    EXPECT_EQ(index.size(), 20u);
    EXPECT_FALSE(index.contains("a:cron:job1:run1"));
    EXPECT_TRUE(index.contains("a:cron:job1"));
    EXPECT_EQ(index["a:cron:job1"]["extra"], json({{"kept", true}}));
    EXPECT_FALSE(fs::exists(sessions() / "old.jsonl"));
    EXPECT_TRUE(fs::exists(sessions() / "mid.jsonl"));
    EXPECT_FALSE(fs::exists(sessions() / "x.jsonl.deleted.1"));
    EXPECT_FALSE(fs::exists(sessions() / "y.partial"));
    EXPECT_TRUE(fs::exists(sessions() / "x.partial.jsonl"));
    // Written pretty with sorted members.
    EXPECT_EQ(slurp(sessions() / "sessions.json"), index.dump(2));
    // The summary is the last message of the run and names the resolved folder, hence the
    // canonical path; the truncation messages checked above carry the path as built.
    EXPECT_EQ(messages().back(), fmt::format("[SessionCleanup] Pruned cron sessions in {}: 21 -> 20 entries, 3 files deleted",
                                             fs::canonical(sessions()).string()));
}

TEST_F(SessionsTest, PruningLeavesSmallIndexesAndStraysAlone) {
    std::vector<std::tuple<std::string, std::string, double>> cron;
    // All eight keys belong to the one job "job", a group far above two, so only the member count
    // of 20 keeps them from being pruned.
    for (int i = 0; i < 8; ++i) cron.emplace_back(fmt::format("a:cron:job:{}", i), fmt::format("c{}", i), i);
    const auto twenty = make_index(12, cron).dump();  // exactly 20 members
    write_text(sessions() / "sessions.json", twenty);
    write_text(sessions() / "z.deleted.1", "");
    // 21 members but no group above two: nothing pruned, strays stay.
    write_text(sessions("other") / "sessions.json",
               make_index(19, {{"a:cron:j1", "p", 1}, {"a:cron:j2", "q", 1}}).dump());
    write_text(sessions("other") / "z.deleted.1", "");

    prune_cron_sessions(app);
    // Compared byte for byte: the index was written compact, so even a rewrite with the same
    // members would show.
    EXPECT_EQ(slurp(sessions() / "sessions.json"), twenty);
    EXPECT_TRUE(fs::exists(sessions() / "z.deleted.1"));
    EXPECT_TRUE(fs::exists(sessions("other") / "z.deleted.1"));
    EXPECT_TRUE(messages().empty());
}

TEST_F(SessionsTest, EqualTimesKeepTheGatewaysOrderAndUnsafeIdsDeleteNothing) {
    // Written in this order by the gateway: "z" before "a"; with equal times the first two stay.
    std::string text = "{";
    for (int i = 0; i < 18; ++i) text += fmt::format(R"("p{:02}":{{"sessionId":"p{}"}},)", i, i);
    // The text is put together by hand because a json object would sort its keys. In sorted order
    // "a" and "m" would come first and "z" would be dropped, so the ties must be settled by the
    // order in the file.
    text += R"("z:cron:j":{"sessionId":"first","updatedAt":7},)";
    text += R"("a:cron:j":{"sessionId":"second","updatedAt":7},)";
    // Three steps up from agents/main/sessions lead to .drumvale, so this id joined to the folder
    // would name the victim.jsonl written below. The entry leaves the index, but that file must
    // stay.
    text += R"("m:cron:j":{"sessionId":"../../../victim","updatedAt":7}})";
    write_text(sessions() / "sessions.json", text);
    write_text(home() / ".drumvale/victim.jsonl", "keep me\n");

    prune_cron_sessions(app);
    auto index = json::parse(slurp(sessions() / "sessions.json"));
    EXPECT_TRUE(index.contains("z:cron:j"));
    EXPECT_TRUE(index.contains("a:cron:j"));
    EXPECT_FALSE(index.contains("m:cron:j"));
    EXPECT_TRUE(fs::exists(home() / ".drumvale/victim.jsonl"));
}

TEST_F(SessionsTest, ResolveFindsTheMainAgentsTranscript) {
    // An absent index is a success holding null, not an error; only an index that cannot be
    // parsed, as at the end of this test, gives an error.
    EXPECT_EQ(*resolve_session_file("k"), nullptr);  // no index
    write_text(sessions() / "sessions.json",
               R"({"k":{"sessionId":"abc"},"gone":{"sessionId":"nofile"},"bad":{"sessionId":5},"up":{"sessionId":"../x"}})");
    write_text(sessions() / "abc.jsonl", "");
    // This is the very file that "../x" points to. Because it exists, the null for "up" comes from
    // the id being refused and not from a missing file.
    write_text(sessions().parent_path() / "x.jsonl", "");
    EXPECT_EQ(*resolve_session_file("k"), (sessions() / "abc.jsonl").string());
    for (const char* key : {"absent", "gone", "bad", "up"}) EXPECT_EQ(*resolve_session_file(key), nullptr) << key;

    write_text(sessions() / "sessions.json", "{broken");
    auto broken = resolve_session_file("k");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("parse sessions.json: ")) << broken.error();
}

TEST_F(SessionsTest, ReadingReturnsWholeLinesAndStopsBeforeAPartialOne) {
    const auto file = sessions() / "t.jsonl";
    write_text(file, "first\n");
    const uint64_t start = 6;
    EXPECT_EQ(*read_session_lines(file.string(), start), json::array({json::array(), start}));

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next read.
    std::ofstream(file, std::ios::app) << "a\r\n\n  b  \nhalf";
    auto read = read_session_lines(file.string(), start);
    ASSERT_TRUE(read) << read.error();
    const uint64_t after_b = start + std::string("a\r\n\n  b  \n").size();
    // The ten bytes after offset 6 end at 16. The carriage return and trailing blanks are trimmed,
    // leading blanks stay, the empty line is left out, and "half" is neither returned nor counted
    // in the offset.
    EXPECT_EQ(*read, json::array({json::array({"a", "  b"}), after_b}));

    // The partial line comes whole once the gateway ends it.
    std::ofstream(file, std::ios::app) << " line\n";
    EXPECT_EQ(*read_session_lines(file.string(), after_b),
              json::array({json::array({"half line"}), after_b + std::string("half line\n").size()}));
    EXPECT_EQ(*get_session_file_size(file.string()), fs::file_size(file));
}

// Reads pages from `offset` until the offset stops moving: every line, the final offset and
// the largest page (in bytes of lines) and read (in bytes read through the files seam).
struct ReadOn {
    std::vector<std::string> lines;
    uint64_t offset = 0;
    uint64_t largest_page = 0;
    uint64_t largest_read = 0;
    // Counts only reads that moved the offset; the last read, which finds nothing more, is left
    // out.
    int pages = 0;
};
ReadOn read_on(const fs::path& file, uint64_t offset, const SessionPageLimits& limits) {
    ReadOn all;
    all.offset = offset;
    for (;;) {
        // The counter belongs to the calling thread, so the difference measures this read alone,
        // provided the reading happens on this thread.
        const uint64_t before = platform::bytes_read_on_this_thread();
        auto page = read_session_lines(file.string(), all.offset, limits);
        all.largest_read = std::max(all.largest_read, platform::bytes_read_on_this_thread() - before);
        if (!page) {
            ADD_FAILURE() << page.error();
            return all;
        }
        uint64_t bytes = 0;
        for (const auto& line : (*page)[0]) {
            all.lines.push_back(line);
            bytes += line.get_ref<const std::string&>().size();
        }
        all.largest_page = std::max(all.largest_page, bytes);
        const uint64_t next = (*page)[1];
        // The unmoved offset ends the loop, not an empty page: a page that passed over blank or
        // overlong lines may hold no line and still have moved on.
        if (next == all.offset) return all;
        all.offset = next;
        ++all.pages;
    }
}

TEST_F(SessionsTest, PagesReadOnAcrossBlocksAndPassOverLinesTooLongToKeep) {
    // Lines of 1 to 14 bytes, blank ones, CRLF ends, one line longer than the longest kept,
    // and a last line still being written.
    const std::string text = "a\nbb\r\n\n  ccc  \ndddddddd\n" + std::string(20, 'L') + "\néé\t\n\n" +
                             std::string(14, 'f') + "\ng\npartial";
    const std::vector<std::string> expected = {"a", "bb", "  ccc", "dddddddd", "éé", std::string(14, 'f'), "g"};
    // Offset 69, just after "g\n"; the seven bytes of "partial" lie beyond it and must never be
    // consumed.
    const uint64_t whole_lines = text.rfind('\n') + 1;
    const auto file = sessions() / "paged.jsonl";
    write_text(file, text);

    // Every block size and page size, lines crossing every block edge: the same lines and
    // the same end, and no page beyond its bound.
    for (size_t block = 1; block <= 24; ++block) {
        for (uint64_t page = 1; page <= 40; page += 3) {
            const SessionPageLimits limits{.page_bytes = page, .block_bytes = block, .longest_line = 16};
            const auto all = read_on(file, 0, limits);
            const auto at = fmt::format("block {}, page {}", block, page);
            EXPECT_EQ(all.lines, expected) << at;
            EXPECT_EQ(all.offset, whole_lines) << at;
            // A line is never split between pages, so a page may pass its size by one kept line:
            // with a page of 1 byte the line of 14 still comes whole.
            EXPECT_LE(all.largest_page, page + limits.longest_line) << at;
            // Read: the page, the line that ended it (20 bytes at most here) and a block.
            EXPECT_LE(all.largest_read, page + 20 + block) << at;
        }
    }
}

TEST_F(SessionsTest, ALargeTranscriptIsReadAPageAtATime) {
    // About 20 MB of records of 100 to 2100 bytes.
    std::vector<std::string> records;
    std::string text;
    for (int i = 0; text.size() < 20'000'000; ++i) {
        // The step 7919 shares no factor with 2000, so the text lengths run through 100 to 2099 in
        // a scattered order: 100, 2019, 1938 and so on.
        records.push_back(fmt::format(R"({{"id":{},"text":"{}"}})", i, std::string(100 + i * 7919 % 2000, 'm')));
        text += records.back() + "\n";
    }
    const auto file = sessions() / "large.jsonl";
    write_text(file, text);

    const auto all = read_on(file, 0, {});
    EXPECT_EQ(all.lines, records);
    EXPECT_EQ(all.offset, text.size());
    EXPECT_GE(all.pages, static_cast<int>(text.size() / kSessionPageBytes));
    // A page holds about a page of lines, and reading it about as much: never the file.
    EXPECT_LE(all.largest_page, kSessionPageBytes + 2200);
    // 2200 leaves room for the longest record: 2099 bytes of text, about 22 of JSON around it and
    // the line feed.
    EXPECT_LE(all.largest_read, kSessionPageBytes + 2200 + kSessionReadBlock);

    // From an offset inside the file, past its end, and at its end.
    const uint64_t middle = text.find('\n', text.size() / 2) + 1;
    auto page = read_session_lines(file.string(), middle);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)[0][0], text.substr(middle, text.find('\n', middle) - middle));
    for (uint64_t end : {text.size(), text.size() + 5}) {
        // An offset past the end comes back as given, not pulled back to the file's size.
        EXPECT_EQ(*read_session_lines(file.string(), end), json::array({json::array(), end}));
    }
}

TEST_F(SessionsTest, PathsOutsideTheAgentsFolderAreRefused) {
    write_text(home() / ".drumvale/drumvale.json", "{}");
    // Nothing has been written below sessions() yet in this test, and a symlink needs its folder
    // to exist.
    fs::create_directories(sessions());
    // The link's own path lies inside the folder and ends in .jsonl, so only following it to its
    // target shows that it leads outside.
    fs::create_symlink(home() / ".drumvale/drumvale.json", sessions() / "link.jsonl");
    const std::string refusal = "Session file path is outside the gateway's session folders";
    for (const auto& path : {(home() / ".drumvale/drumvale.json").string(),
                             (sessions() / "../../../drumvale.json").string(), (sessions() / "link.jsonl").string(),
                             (home() / ".drumvale/agents").string(), std::string("relative.jsonl")}) {
        EXPECT_EQ(read_session_lines(path, 0).error(), refusal) << path;
        EXPECT_EQ(get_session_file_size(path).error(), refusal) << path;
    }
    // A missing file inside the folder passes the folder check and gets the system's error instead
    // of the refusal, with a different prefix for each of the two calls.
    auto missing = read_session_lines((sessions() / "none.jsonl").string(), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "open session file: No such file or directory");
    EXPECT_EQ(get_session_file_size((sessions() / "none.jsonl").string()).error(), "stat: No such file or directory");
}

}  // namespace
}  // namespace kestrun::gateway
