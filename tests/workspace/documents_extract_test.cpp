// Document text extraction on documents built here, read by the real Debian tools, and
// on the fakes of tests/fakes/doc-tools for exit codes, errors, hangs and installation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/task_pool.h"
#include "install/paths.h"
#include "support/peak_memory.h"
#include "shell/runners.h"
#include "support/waits.h"
#include "workspace/doc_fixture.h"
#include "workspace/documents/extract_document.h"
#include "workspace/documents/extraction_tools.h"
#include "workspace/documents/tool_slots.h"

namespace kestrun::workspace {
namespace {

using testing::base64;
using testing::make_pdf;
using testing::make_zip;

const std::string kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const std::string kPptxMime = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

std::string docx(const std::string& body) {
    return make_zip({{"[Content_Types].xml", "<Types/>"},
                     {"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>" + body +
                                               "</w:t></w:r></w:p></w:body></w:document>"}});
}

class Extraction : public testing::DocToolsEnv {
protected:
    ExtractOptions options(std::string system = "linux") const {
        ExtractOptions o;
        o.system = system;
        o.limit = std::chrono::seconds(20);
        o.roads = {system, AptAccess::Direct};
        return o;
    }
    Result<ordered_json> extract(const std::string& bytes, const std::string& filename, const std::string& mime,
                                 const ExtractOptions& o) {
        return extract_document_text(app, {base64(bytes), filename, mime}, o);
    }
    // Names left in the private temporary folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(panel_temp(), ec)) {
            const auto name = e.path().filename().string();
            if (name.starts_with("kestrun-doc-") || name.starts_with("kestrun-zip-")) names.push_back(name);
        }
        return names;
    }
    // The hanging stand-in's shell and the child it started, as it reported them
    // (FAKE_TOOL_HANG_PIDS), have ended: the tool was killed with its group.
    void expect_hung_tool_ended(const std::string& reported) const {
        std::istringstream lines(reported);
        platform::ProcessId shell = 0, child = 0;
        lines >> shell >> child;
        ASSERT_GT(child, 0) << "the tool reported no processes";
        // The group was sent SIGKILL; the orphaned sleeper is reaped by init in its own time.
        EXPECT_TRUE(testing::wait_until_ended(child));
        EXPECT_FALSE(platform::process_exists(shell));
    }
    std::vector<json> progress_events() const {
        std::vector<json> out;
        for (const auto& [name, payload] : events->events()) {
            if (name == "install-progress") out.push_back(payload);
        }
        return out;
    }
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    App app{events};
};

TEST_F(Extraction, RealToolsReadEveryKind) {
    link_real({"pdftotext", "catdoc", "ssconvert", "unzip"});  // RTF is read without a program
    struct Case {
        std::string filename;
        std::string mime;
        std::string bytes;
        std::string tool;
        std::string expected;
    };
    const Case cases[] = {
        {"scan.pdf", "application/pdf", make_pdf({"Hello PDF"}), "pdftotext", "Hello PDF"},
        {"memo.doc", "application/msword", "Plain memo text\n", "catdoc", "Plain memo text"},
        {"sheet.xls", "application/vnd.ms-excel", "name,count\nbolts,12\n", "ssconvert", "bolts,12"},
        {"note.rtf", "application/rtf",
         "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard Hello RTF.\\par}", "unrtf", "Hello RTF."},
        {"letter.docx", kDocxMime, docx("Dear reader"), "unzip_docx", "Dear reader"},
        {"deck.pptx", kPptxMime,
         make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:t>First slide</a:t></p:sld>"},
                   {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"}}),
         "unzip_pptx", "First slide"},
    };
    for (const auto& c : cases) {
        auto answer = extract(c.bytes, c.filename, c.mime, options());
        ASSERT_TRUE(answer) << c.filename << ": " << answer.error();
        EXPECT_EQ((*answer)["tool_used"], c.tool);
        const auto text = (*answer)["text"].get<std::string>();
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.filename << ": " << text;
        EXPECT_EQ((*answer)["chars"], text.size());
        EXPECT_EQ((*answer)["auto_installed"], false);
        EXPECT_EQ(text.find("Translation from RTF"), std::string::npos) << "no tool's header line";
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(calls().empty());
}

// The tools run under fixed rules whatever the user's locale: catdoc keeps the accents of a
// Windows-1252 .doc (it turns them into plain letters under LANG=C), and a real .xls keeps
// its decimal point (ssconvert writes decimal commas under de_DE).
TEST_F(Extraction, ToolsGiveTheSameTextUnderEveryLocale) {
    link_real({"catdoc", "ssconvert"});
    const auto sheet = root / "sheet.xls";
    testing::write_text(root / "sheet.csv", "name,price\nCaf\xC3\xA9,3.25\n\xC3\xA7""ay,1.5\n");
    auto convert = hidden_command("/usr/bin/ssconvert");
    convert.arg((root / "sheet.csv").string()).arg(sheet.string());
    auto converted = run_captured(convert);
    ASSERT_TRUE(converted && converted->status.success()) << (converted ? converted->err : converted.error());
    const std::string xls = testing::slurp(sheet);
    ASSERT_TRUE(xls.starts_with("\xD0\xCF\x11\xE0")) << "an OLE2 compound file";

    const auto saved_lang = platform::env("LANG");
    unsetenv("LC_ALL");
    for (const char* lang : {"C", "de_DE.UTF-8"}) {
        setenv("LANG", lang, 1);
        auto memo = extract("Caf\xE9 cr\xE8me, 3.5 kg\n", "memo.doc", "application/msword", options());
        ASSERT_TRUE(memo) << lang << ": " << memo.error();
        EXPECT_EQ((*memo)["tool_used"], "catdoc");
        EXPECT_NE((*memo)["text"].get<std::string>().find("Caf\xC3\xA9 cr\xC3\xA8me, 3.5 kg"), std::string::npos)
            << lang << ": " << (*memo)["text"];
        auto table = extract(xls, "sheet.xls", "application/vnd.ms-excel", options());
        ASSERT_TRUE(table) << lang << ": " << table.error();
        EXPECT_EQ((*table)["tool_used"], "ssconvert");
        const auto text = (*table)["text"].get<std::string>();
        EXPECT_NE(text.find("Caf\xC3\xA9,3.25"), std::string::npos) << lang << ": " << text;
        EXPECT_NE(text.find("\xC3\xA7""ay,1.5"), std::string::npos) << lang << ": " << text;
    }
    if (saved_lang) setenv("LANG", saved_lang->c_str(), 1);
    else unsetenv("LANG");
}

TEST_F(Extraction, OfficeXmlRoadsOfBothSystems) {
    link_real({"unzip"});
    fs::create_symlink("/usr/bin/bsdtar", bin() / "tar");  // reads ZIP as the Windows tar does
    const auto slides = make_zip({{"ppt/slides/slide2.xml", "<a:t>two</a:t>"},
                                  {"ppt/slides/slide10.xml", "<a:t>ten</a:t>"},
                                  {"ppt/slides/slide1.xml", "<a:t>one</a:t>"}});
    const auto no_document = make_zip({{"word/styles.xml", "<w:styles/>"}});
    struct Case {
        std::string system;
        std::string archive;
        std::string member;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"linux", docx("Body text"), "word/document.xml", "Body text"},
        {"windows", docx("Body text"), "word/document.xml", "Body text"},
        {"linux", slides, "ppt/slides/slide*.xml", "two ten one"},     // archive order
        {"windows", slides, "ppt/slides/slide*.xml", "one ten two"},   // by name, byte-wise
        {"windows", no_document, "word/document.xml", fail("No XML content extracted from archive")},
    };
    for (const auto& c : cases) {
        const auto file = root / "doc.zip";
        testing::write_text(file, c.archive);
        auto text = extract_zip_xml_text(file, c.member, {c.system, std::chrono::seconds(20)});
        if (c.expected) {
            ASSERT_TRUE(text) << c.system << " " << c.member << ": " << text.error().text;
            EXPECT_EQ(text->text, *c.expected) << c.system;
            EXPECT_FALSE(text->cut);
        } else {
            ASSERT_FALSE(text) << c.system;
            EXPECT_EQ(text.error().text, c.expected.error());
        }
    }
    auto missing = extract_zip_xml_text(root / "doc.zip", "word/document.xml", {"linux", std::chrono::seconds(20)});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("unzip error: ")) << missing.error().text;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the unpack folders are removed";
}

TEST_F(Extraction, ToolOutcomesBecomeTheirTexts) {
    link_fake("tool", "pdftotext");
    link_fake("apt-get");
    struct Case {
        std::string out, err, exit;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"é", "", "0", "é"},
        {"  spaced\n", "", "0", "  spaced\n"},  // not trimmed
        {"", "bad\xff", "3", fail("pdftotext error: bad\uFFFD")},
        // A tool's own words never start an installation.
        {"", "Error: file not found. not installed", "1", fail("pdftotext error: Error: file not found. not installed")},
    };
    for (const auto& c : cases) {
        setenv("FAKE_TOOL_STDOUT", c.out.c_str(), 1);
        setenv("FAKE_TOOL_STDERR", c.err.c_str(), 1);
        setenv("FAKE_TOOL_EXIT", c.exit.c_str(), 1);
        auto answer = extract("%PDF", "a.pdf", "application/pdf", options());
        if (c.expected) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ((*answer)["text"], *c.expected);
            EXPECT_EQ((*answer)["chars"], c.expected->size());
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), c.expected.error());
        }
    }
    EXPECT_TRUE(calls_of("apt-get").empty());
    EXPECT_TRUE(progress_events().empty());
    const auto first = calls_of("pdftotext").front();
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ((std::vector<std::string>{first[1], first[2], first[3], first[5]}),
              (std::vector<std::string>{"-layout", "-l", "500", "-"}));
    const fs::path file = first[4];
    EXPECT_EQ(file.parent_path(), panel_temp());
    EXPECT_TRUE(file.filename().string().starts_with("kestrun-doc-")) << file;
    EXPECT_EQ(file.extension(), ".pdf");
    EXPECT_EQ(calls_of("mode 600").size(), std::size(cases)) << "the document is private to the user";
}

TEST_F(Extraction, AToolPastTheLimitIsKilledWithItsChildren) {
    link_fake("tool", "pdftotext");
    const auto pids = root / "pids";
    ASSERT_TRUE(testing::make_fifo(pids));
    setenv("FAKE_TOOL_HANG_PIDS", pids.c_str(), 1);
    auto o = options();
    o.limit = std::chrono::milliseconds(300);
    std::string reported;
    o.before_limit = [&] { reported = testing::slurp(pids); };  // the limit counts once the tool hangs
    auto answer = extract("%PDF", "a.pdf", "application/pdf", o);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "pdftotext timed out after 0.3s");
    expect_hung_tool_ended(reported);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Every program a document goes through (RTF goes through none) may take 1 GiB of address
// space, soft and hard limit alike, as each reads it from its own /proc entry.
TEST_F(Extraction, EveryToolRunsWithItsMemoryBounded) {
    for (const char* program : {"pdftotext", "catdoc", "ssconvert", "unzip", "tar"}) link_fake("tool", program);
    setenv("FAKE_TOOL_STDOUT", "<w:t>text</w:t>", 1);
    struct Case {
        std::string filename, mime, system, program;
    };
    const Case cases[] = {
        {"a.pdf", "application/pdf", "linux", "pdftotext"},
        {"a.doc", "application/msword", "linux", "catdoc"},
        {"a.xls", "application/vnd.ms-excel", "linux", "ssconvert"},
        {"a.docx", kDocxMime, "linux", "unzip"},
        {"a.pptx", kPptxMime, "windows", "tar"},  // the Windows road's unpacking, run here
    };
    const std::vector<std::string> one_gib{"limit", "1073741824", "1073741824"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        (void)extract("document", c.filename, c.mime, options(c.system));  // tar unpacks nothing: an error
        ASSERT_EQ(calls_of(c.program).size(), 1u) << c.program;
        const auto limits = calls_of("limit");
        ASSERT_EQ(limits.size(), i + 1) << c.program;
        EXPECT_EQ(limits.back(), one_gib) << c.program;
    }
}

// A page of a million text operators makes pdftotext allocate without end (unbounded it
// passes gigabytes within the time limit). Under its memory limit it ends as soon as an
// allocation fails, and the call says so, long before its time is up; the panel then
// reads the next document. The limit is set low here only so that it comes sooner.
TEST_F(Extraction, AToolPastItsMemoryLimitSaysSo) {
    link_real({"pdftotext"});
    const auto bomb = testing::make_pdf_text_bomb(1000, 1000);
    auto o = options();
    o.limit = std::chrono::minutes(10);  // reached only by a fault
    o.memory_limit_bytes = 256u << 20;
    const auto started = std::chrono::steady_clock::now();
    auto answer = extract(bomb, "bomb.pdf", "application/pdf", o);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer) << (*answer)["text"].get<std::string>().substr(0, 200);
    EXPECT_EQ(answer.error(), "pdftotext used more than 256 MiB of memory");
    RecordProperty("pdf_bomb_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    auto next = extract(make_pdf({"After the bomb"}), "a.pdf", "application/pdf", options());
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE((*next)["text"].get<std::string>().find("After the bomb"), std::string::npos);
}

// Every road names its program and the limit in force when the program ends as one whose
// allocation failed (the stand-in aborts under its limit).
TEST_F(Extraction, EveryRoadSaysWhichProgramUsedTooMuchMemory) {
    for (const char* program : {"pdftotext", "unzip", "tar"}) link_fake("tool", program);
    setenv("FAKE_TOOL_OUT_OF_MEMORY", "1", 1);
    struct Case {
        std::string filename, mime, system;
        uint64_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"a.pdf", "application/pdf", "linux", kToolMemoryLimit, "pdftotext used more than 1 GiB of memory"},
        {"a.docx", kDocxMime, "linux", kToolMemoryLimit, "unzip used more than 1 GiB of memory"},
        {"a.pptx", kPptxMime, "windows", kToolMemoryLimit, "zip extraction used more than 1 GiB of memory"},
        {"a.pdf", "application/pdf", "linux", 3u << 29, "pdftotext used more than 1536 MiB of memory"},
    };
    for (const auto& c : cases) {
        auto o = options(c.system);
        o.memory_limit_bytes = c.limit;
        auto answer = extract("document", c.filename, c.mime, o);
        ASSERT_FALSE(answer) << c.filename;
        EXPECT_EQ(answer.error(), c.expected);
    }
    EXPECT_EQ(memory_text(1000), "1000 bytes");
    EXPECT_EQ(memory_text(64u << 10), "64 KiB");
}

// Sixteen documents at once (one message's attachments, or many calls): two tools run at
// a time, the others wait their turn, and each tool's time limit counts from its own
// start. Here the last two wait seven tools' time (at least 3.5 s), longer than the limit
// (3 s), and none times out.
TEST_F(Extraction, SixteenCallsRunTwoToolsAtATimeEachTimedFromItsStart) {
    link_fake("tool", "pdftotext");
    unsetenv("FAKE_LOG");  // the stand-in's own records would only slow it down
    const auto runs = root / "runs";
    setenv("FAKE_TOOL_RUNS", runs.c_str(), 1);
    setenv("FAKE_TOOL_SLEEP", "0.5", 1);
    setenv("FAKE_TOOL_STDOUT", "read", 1);
    auto o = options();
    o.limit = std::chrono::seconds(3);
    testing::ChildSampler live("pdftotext");
    std::vector<std::future<Result<ordered_json>>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return extract("%PDF", "a.pdf", "application/pdf", o); }));
    }
    for (auto& call : calls) {
        auto answer = call.get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["text"], "read");
    }
    live.stop();
    const auto counted = testing::read_tool_runs(runs);
    EXPECT_EQ(counted.ended, 16u);
    EXPECT_EQ(counted.most_at_once, kToolsAtOnce) << "two at a time, not one";
    EXPECT_LE(live.most_at_once(), kToolsAtOnce) << "sampled " << live.samples() << " times";
    EXPECT_GE(live.most_at_once(), 1u);
    EXPECT_EQ(ToolSlots::shared().taken(), 0u);
}

// Calls waiting for a slot hold no worker another command needs: with a pool of one
// worker, two tools held running and two calls waiting their turn, an unrelated task
// still runs.
TEST_F(Extraction, CallsWaitingTheirTurnLeaveThePoolToOtherCommands) {
    link_fake("tool", "pdftotext");
    const auto runs = root / "runs";
    const auto release = root / "release";
    setenv("FAKE_TOOL_RUNS", runs.c_str(), 1);
    setenv("FAKE_TOOL_WAIT_FOR", release.c_str(), 1);
    ToolSlots slots(2);
    auto o = options();
    o.slots = &slots;
    std::vector<std::promise<bool>> answers(4);
    std::promise<void> other;
    platform::TaskPool pool(1);  // ends first: no task outlives what it uses
    for (auto& answered : answers) {
        pool.submit([&] { answered.set_value(bool(extract("%PDF", "a.pdf", "application/pdf", o))); });
    }
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_tool_runs(runs).most_at_once == 2; }));
    pool.submit([&] { other.set_value(); });
    const bool other_ran = other.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto ended_meanwhile = testing::read_tool_runs(runs).ended;
    testing::write_text(release, "");
    EXPECT_TRUE(other_ran) << "the unrelated task waited for the tools";
    EXPECT_EQ(ended_meanwhile, 0u) << "the tools were still running";
    for (auto& answered : answers) EXPECT_TRUE(answered.get_future().get());
    EXPECT_EQ(testing::read_tool_runs(runs).ended, 4u);
    EXPECT_EQ(testing::read_tool_runs(runs).most_at_once, 2u);
}

// The panel's slots hand themselves out first come first served; a caller no longer waited
// for leaves the queue at once, and the turn passes to the next one still waited for.
TEST(ToolSlotsQueue, ACallerNobodyWaitsForLeavesTheQueueAndTheTurnPassesOn) {
    ToolSlots slots(1);
    std::stop_source gone;
    gone.request_stop();
    auto first = slots.take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(ToolSlots(1).take(gone.get_token())) << "a caller already gone takes no free slot";

    std::stop_source a_gone, c_gone;
    auto queued = [&](std::stop_token stop) {
        const size_t before = slots.waiting();
        auto taking = std::async(std::launch::async, [&slots, stop] { return slots.take(stop); });
        EXPECT_TRUE(testing::wait_until([&] { return slots.waiting() == before + 1; }));
        return taking;
    };
    auto a = queued(a_gone.get_token());
    auto b = queued({});
    auto c = queued(c_gone.get_token());
    a_gone.request_stop();
    EXPECT_FALSE(a.get()) << "a left the queue";
    EXPECT_EQ(slots.waiting(), 2u);
    first.reset();  // the slot goes to b, the first still waited for
    auto b_slot = b.get();
    EXPECT_TRUE(b_slot);
    EXPECT_EQ(c.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "c waits behind b";
    c_gone.request_stop();
    EXPECT_FALSE(c.get());
    EXPECT_EQ(slots.waiting(), 0u);
    EXPECT_EQ(slots.taken(), 1u);
    b_slot.reset();
    EXPECT_EQ(slots.taken(), 0u);
}

// A call whose caller has gone ends what it started and starts nothing more: a tool that
// runs is killed with the programs it started, and a missing tool is not installed.
TEST_F(Extraction, ACallWhoseCallerHasGoneEndsItsToolAndInstallsNothing) {
    link_fake("tool", "pdftotext");
    link_fake("apt-get");
    const auto pids = root / "pids";
    ASSERT_TRUE(testing::make_fifo(pids));
    setenv("FAKE_TOOL_HANG_PIDS", pids.c_str(), 1);
    std::stop_source gone;
    auto o = options();
    o.stop = gone.get_token();
    std::string reported;
    o.before_limit = [&] {
        reported = testing::slurp(pids);
        gone.request_stop();  // the client goes while its tool hangs
    };
    auto answer = extract("%PDF", "a.pdf", "application/pdf", o);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kRunCancelled);
    expect_hung_tool_ended(reported);
    EXPECT_EQ(ToolSlots::shared().taken(), 0u);

    fs::remove(bin() / "pdftotext");  // missing now: a call still waited for would install it
    auto missing = extract("%PDF", "a.pdf", "application/pdf", o);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kRunCancelled);
    EXPECT_TRUE(calls_of("apt-get").empty());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A long PDF is read up to its 500th page.
TEST_F(Extraction, APdfIsReadUpToItsPageLimit) {
    link_real({"pdftotext"});
    std::vector<std::string> pages;
    for (int i = 1; i <= kMaxPdfPages + 2; ++i) pages.push_back(fmt::format("page{}end", i));
    auto answer = extract(make_pdf(pages), "long.pdf", "application/pdf", options());
    ASSERT_TRUE(answer) << answer.error();
    const auto text = (*answer)["text"].get<std::string>();
    EXPECT_NE(text.find("page500end"), std::string::npos);
    EXPECT_EQ(text.find("page501end"), std::string::npos);
}

// A tool that never stops printing, or a small document that unpacks to hundreds of
// megabytes, is read up to the cap: the answer comes within the limit, says it was cut,
// and the panel holds about the cap, not the document.
TEST_F(Extraction, ExtractionBombsAreReadUpToTheCapWithinTheLimit) {
    link_fake("tool", "pdftotext");
    setenv("FAKE_TOOL_ENDLESS", "\xe5\x86\x99 endless", 1);  // 写: a cut may split it
    auto o = options();
    o.max_text_bytes = 1u << 20;
    const auto started = std::chrono::steady_clock::now();
    auto answer = extract("%PDF", "a.pdf", "application/pdf", o);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, o.limit);
    EXPECT_EQ((*answer)["truncated"], true);
    const auto text = (*answer)["text"].get<std::string>();
    ASSERT_TRUE(text.ends_with(cut_notice(1u << 20))) << text.substr(text.size() - 100);
    const auto body = text.substr(0, text.size() - cut_notice(1u << 20).size());
    EXPECT_LE(body.size(), 1u << 20);
    EXPECT_GT(body.size(), (1u << 20) - 4);
    EXPECT_TRUE(body.starts_with("\xe5\x86\x99 endless\n\xe5\x86\x99"));
    EXPECT_EQ(body.find("\xef\xbf\xbd"), std::string::npos) << "no character is split";
    EXPECT_EQ((*answer)["chars"], text.size());
    unsetenv("FAKE_TOOL_ENDLESS");

    // A whole text below the cap is no bomb.
    setenv("FAKE_TOOL_STDOUT", "short", 1);
    auto whole = extract("%PDF", "a.pdf", "application/pdf", o);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ((*whole)["text"], "short");
    EXPECT_EQ((*whole)["truncated"], false);

    // The real unzip on a .docx of a few hundred kilobytes holding 300 MiB of text, with
    // the default cap.
    link_real({"unzip"});
    const std::string paragraph(1000, 'w');
    const auto bomb = testing::make_docx_bomb(paragraph, (300u << 20) / (paragraph.size() + 35));
    EXPECT_LT(bomb.size(), 1u << 20) << "a small file";
    auto real = options();
    real.limit = std::chrono::seconds(30);
    const testing::PeakMemory memory;
    const auto real_started = std::chrono::steady_clock::now();
    auto read = extract(bomb, "bomb.docx", kDocxMime, real);
    const auto took = std::chrono::steady_clock::now() - real_started;
    const auto grown = memory.grown();
    ASSERT_TRUE(read) << read.error();
    EXPECT_LT(took, real.limit);
    EXPECT_EQ((*read)["truncated"], true);
    EXPECT_LE((*read)["chars"].get<size_t>(), kDefaultMaxTextBytes + cut_notice(kDefaultMaxTextBytes).size());
    EXPECT_TRUE((*read)["text"].get<std::string>().starts_with(paragraph + " " + paragraph));
    EXPECT_LT(grown, int64_t{128} << 20) << "peak grew by " << (grown >> 20) << " MiB";
    RecordProperty("docx_bomb_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("docx_bomb_peak_growth_mib", std::to_string(grown >> 20));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Extraction, AMissingToolIsInstalledOnceThenTheDocumentIsReadAgain) {
    link_fake("apt-get");
    auto answer = extract(make_pdf({"Installed and read"}), "a.pdf", "application/pdf", options());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["auto_installed"], true);
    EXPECT_NE((*answer)["text"].get<std::string>().find("Installed and read"), std::string::npos);
    ASSERT_EQ(calls_of("apt-get").size(), 1u);
    EXPECT_EQ(calls_of("apt-get")[0], (std::vector<std::string>{"apt-get", "install", "-y", "poppler-utils", "antiword",
                                                                 "unrtf", "gnumeric", "p7zip-full", "catdoc"}));
    auto steps = progress_events();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0]["message"], "Installing 6 missing tools...");
    EXPECT_EQ(steps[2]["message"], "Installation complete");
    std::vector<std::string> logs;
    for (const auto& [name, payload] : events->events()) {
        if (name == "backend-log") logs.push_back(payload["message"]);
    }
    EXPECT_EQ(logs, (std::vector<std::string>{"[DocExtract] Tool 'pdftotext' not found, auto-installing...",
                                              "[DocExtract] Auto-install completed, retrying extraction..."}));
}

TEST_F(Extraction, AFailedOrFruitlessInstallationEndsTheCall) {
    link_fake("apt-get");
    setenv("FAKE_APT_EXIT", "100", 1);
    setenv("FAKE_APT_STDERR", "E: Unable to locate package", 1);
    auto failed = extract("x", "a.xls", "application/vnd.ms-excel", options());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Tool 'ssconvert' not found and auto-install failed: apt-get install failed: E: Unable "
                              "to locate package");

    unsetenv("FAKE_APT_EXIT");
    unsetenv("FAKE_INSTALL_BIN");  // apt-get succeeds but brings nothing
    auto fruitless = extract("x", "a.xls", "application/vnd.ms-excel", options());
    ASSERT_FALSE(fruitless);
    EXPECT_EQ(fruitless.error(), "ssconvert not found. not installed");
    EXPECT_EQ(calls_of("apt-get").size(), 2u) << "one installation per call";

    auto on_windows = extract("{\\rtf1}", "a.rtf", "application/rtf", options("windows"));
    ASSERT_FALSE(on_windows);
    EXPECT_EQ(on_windows.error(), "unrtf is not available on Windows. Please convert the .rtf file to .docx first.");
    EXPECT_EQ(calls_of("apt-get").size(), 2u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Extraction, UnsupportedOrUndecodableDocumentsWriteNothing) {
    auto unsupported = extract("x", "notes.TXT", "application/PDF", options());
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "Unsupported document type: application/PDF (txt)");
    auto undecodable = extract_document_text(app, {"not base64!", "a.pdf", "application/pdf"}, options());
    ASSERT_FALSE(undecodable);
    EXPECT_TRUE(undecodable.error().starts_with("Base64 decode failed: ")) << undecodable.error();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// On Windows a missing catdoc is fetched once, and only with a configured digest.
TEST_F(Extraction, CatdocIsDownloadedOnlyOnWindowsAndOnlyWhenChecked) {
    const std::string program = "#!/bin/sh\nprintf 'from the downloaded catdoc'\n";
    testing::FileServer server("/catdoc.exe", program);
    setenv("KESTRUN_CATDOC_DOWNLOAD_URL", server.url().c_str(), 1);
    unsetenv("FAKE_INSTALL_BIN");  // the installation brings nothing
    link_fake("choco");
    link_fake("apt-get");
    const auto saved = install::app_data_dir() / "tools" / "catdoc.exe";

    struct Case {
        std::string system;
        std::string digest;
        Result<std::string> expected;
    };
    const Case cases[] = {
        {"windows", "", fail("catdoc not found. not installed")},                 // no digest: no download
        {"windows", std::string(64, 'a'), fail("catdoc not found. not installed")},  // wrong digest: nothing kept
        {"linux", testing::sha256_hex(program), fail("catdoc not found. not installed")},  // never off Windows
        {"windows", testing::sha256_hex(program), "from the downloaded catdoc"},
    };
    for (const auto& c : cases) {
        if (c.digest.empty()) {
            unsetenv("KESTRUN_CATDOC_SHA256");
        } else {
            setenv("KESTRUN_CATDOC_SHA256", c.digest.c_str(), 1);
        }
        auto answer = extract("memo", "a.doc", "application/msword", options(c.system));
        if (c.expected) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ((*answer)["text"], *c.expected);
            EXPECT_EQ((*answer)["auto_installed"], false);
        } else {
            ASSERT_FALSE(answer) << c.system;
            EXPECT_EQ(answer.error(), c.expected.error());
            EXPECT_FALSE(fs::exists(saved)) << c.system << " " << c.digest;
        }
    }
    EXPECT_EQ(server.requests, 3) << "the wrong digest on the try and the retry, then the right one";
    EXPECT_EQ(testing::slurp(saved), program) << "kept for later calls";
    unsetenv("KESTRUN_CATDOC_DOWNLOAD_URL");
    unsetenv("KESTRUN_CATDOC_SHA256");
}

// Twelve documents of one kind at once, as one message's attachments arrive: each call
// reads its own file. Also the time of a 20-page PDF.
TEST_F(Extraction, ConcurrentCallsKeepTheirDocumentsApart) {
    link_real({"pdftotext"});
    std::vector<std::future<Result<ordered_json>>> calls;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
        calls.push_back(std::async(std::launch::async, [this, i] {
            return extract(make_pdf({"Document number " + std::to_string(i)}), "a.pdf", "application/pdf", options());
        }));
    }
    for (int i = 0; i < 12; ++i) {
        auto answer = calls[i].get();
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE((*answer)["text"].get<std::string>().find("Document number " + std::to_string(i) + "\n"),
                  std::string::npos);
    }
    const auto twelve = std::chrono::steady_clock::now() - started;

    std::vector<std::string> pages;
    for (int i = 1; i <= 20; ++i) pages.push_back("Page " + std::to_string(i) + " of the long report");
    const auto long_started = std::chrono::steady_clock::now();
    auto answer = extract(make_pdf(pages), "long.pdf", "application/pdf", options());
    const auto long_pdf = std::chrono::steady_clock::now() - long_started;
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE((*answer)["text"].get<std::string>().find("Page 20 of the long report"), std::string::npos);
    RecordProperty("twelve_concurrent_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(twelve).count()));
    RecordProperty("twenty_page_pdf_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(long_pdf).count()));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrun::workspace
