// The document, search-tool and hardware commands as the page reaches them: through the
// loopback transport, with the real Debian tools and the fakes on the search path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <sstream>
#include <tuple>
#include <vector>

#include "platform/http_server.h"
#include "support/loopback_panel.h"
#include "support/raw_client.h"
#include "support/waits.h"
#include "workspace/doc_fixture.h"
#include "workspace/documents/tool_slots.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;
using testing::base64;

// The process ids of the stand-in tool's runs that began ("start <pid>" in FAKE_TOOL_RUNS);
// each is its run's process group too.
std::vector<int> started_runs(const fs::path& runs) {
    std::vector<int> pids;
    std::istringstream lines(testing::slurp(runs));
    std::string word;
    int pid = 0;
    while (lines >> word >> pid) {
        if (word == "start") pids.push_back(pid);
    }
    return pids;
}

// How many live processes the process group `group` holds.
size_t group_members(int group) {
    size_t members = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
        const auto stat = testing::slurp(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int parent = 0, pgrp = 0;
        if (rest >> state >> parent >> pgrp && pgrp == group && state != "Z") ++members;
    }
    return members;
}

class DocumentsOverLoopback : public testing::DocToolsEnv {
protected:
    void SetUp() override {
        DocToolsEnv::SetUp();
        panel = std::make_unique<testing::LoopbackPanel>();  // after HOME and TMPDIR point at the scratch
    }
    void TearDown() override {
        panel.reset();
        unsetenv("KESTRUN_BUN_ARCHIVE_URL");
        unsetenv("KESTRUN_BUN_ARCHIVE_SHA256");
        DocToolsEnv::TearDown();
    }
    json invoke(const std::string& cmd, json args = json::object()) { return panel->invoke(cmd, args, 60); }
    // The bytes of one call of `extract_document_text` as the page posts it.
    std::string extraction_request(const json& args) const {
        const auto body = json{{"cmd", "extract_document_text"}, {"args", args}}.dump();
        return fmt::format(
            "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Kestrun-Key: {}\r\n"
            "X-Kestrun-Command: extract_document_text\r\nContent-Type: application/json\r\n"
            "Content-Length: {}\r\n\r\n{}",
            panel->port(), panel->key(), body.size(), body);
    }
    std::unique_ptr<testing::LoopbackPanel> panel;
};

TEST_F(DocumentsOverLoopback, RealDocumentsOfEveryKindAndOneInstallOfAMissingTool) {
    link_real({"catdoc", "ssconvert", "unrtf", "unzip"});  // pdftotext is missing
    link_fake("apt-get");
    link_fake("sudo");  // when the panel is not root
    struct Case {
        std::string filename, mime, bytes, tool, expected;
    };
    const Case cases[] = {
        {"a.doc", "application/msword", "Memo body\n", "catdoc", "Memo body"},
        {"a.xlsx", "", "city,people\nOslo,700000\n", "ssconvert", "Oslo,700000"},
        {"a.rtf", "application/rtf", "{\\rtf1\\ansi\\pard Rich text.\\par}", "unrtf", "Rich text."},
        {"a.docx", "", testing::make_zip({{"word/document.xml", "<w:t>Word body</w:t>"}}), "unzip_docx", "Word body"},
        {"a.pptx", "", testing::make_zip({{"ppt/slides/slide1.xml", "<a:t>Slide body</a:t>"}}), "unzip_pptx",
         "Slide body"},
    };
    for (const auto& c : cases) {
        auto answer = invoke("extract_document_text", {{"dataBase64", base64(c.bytes)}, {"filename", c.filename},
                                                       {"mimeType", c.mime}});
        ASSERT_EQ(answer["ok"], true) << c.filename << ": " << answer.dump();
        EXPECT_EQ(answer["value"]["tool_used"], c.tool);
        EXPECT_NE(answer["value"]["text"].get<std::string>().find(c.expected), std::string::npos) << answer.dump();
        EXPECT_EQ(answer["value"]["auto_installed"], false);
    }
    EXPECT_TRUE(calls_of("apt-get").empty());

    const auto pdf = base64(testing::make_pdf({"Portable text"}));
    auto first = invoke("extract_document_text", {{"dataBase64", pdf}, {"filename", "a.pdf"}, {"mimeType", "application/pdf"}});
    ASSERT_EQ(first["ok"], true) << first.dump();
    EXPECT_EQ(first["value"]["auto_installed"], true);
    EXPECT_NE(first["value"]["text"].get<std::string>().find("Portable text"), std::string::npos);
    auto again = invoke("extract_document_text", {{"dataBase64", pdf}, {"filename", "a.pdf"}, {"mimeType", "application/pdf"}});
    EXPECT_EQ(again["value"]["auto_installed"], false);
    EXPECT_EQ(calls_of("apt-get").size(), 1u);

    auto tools = invoke("check_doc_tools");
    ASSERT_EQ(tools["value"].size(), 5u);
    EXPECT_EQ(tools["value"][0]["installed"], true);
    EXPECT_EQ(invoke("extract_document_text", {{"filename", "a.pdf"}, {"mimeType", "x"}})["error"],
              "invalid args `dataBase64` for command `extract_document_text`: command extract_document_text missing "
              "required key dataBase64");
}

// Sixteen extractions posted at once, as the page's message bridge posts one message's
// attachments: the panel runs two tools at a time (its own slots), answers every call,
// and a short command posted meanwhile is answered before the documents are done.
TEST_F(DocumentsOverLoopback, SixteenExtractionsAtOnceRunTwoToolsAtATime) {
    link_fake("tool", "pdftotext");
    const auto runs = root / "runs";
    setenv("FAKE_TOOL_RUNS", runs.c_str(), 1);
    setenv("FAKE_TOOL_SLEEP", "0.2", 1);
    setenv("FAKE_TOOL_STDOUT", "page text", 1);
    const auto pdf = base64("%PDF-1.4 stand-in");
    testing::ChildSampler live("pdftotext");
    std::vector<std::future<json>> calls;
    for (int i = 0; i < 16; ++i) {
        calls.push_back(std::async(std::launch::async, [&] {
            return invoke("extract_document_text",
                          {{"dataBase64", pdf}, {"filename", "a.pdf"}, {"mimeType", "application/pdf"}});
        }));
    }
    ASSERT_TRUE(testing::wait_until([&] { return testing::read_tool_runs(runs).most_at_once > 0; }));
    EXPECT_EQ(invoke("check_doc_tools")["ok"], true);
    EXPECT_LT(testing::read_tool_runs(runs).ended, 14u) << "answered while the documents wait their turn";
    for (auto& call : calls) {
        auto answer = call.get();
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["value"]["text"], "page text");
    }
    live.stop();
    const auto counted = testing::read_tool_runs(runs);
    EXPECT_EQ(counted.ended, 16u);
    EXPECT_EQ(counted.most_at_once, 2u);
    EXPECT_LE(live.most_at_once(), 2u) << "sampled " << live.samples() << " times";
}

// Forty document calls whose clients give up while two tools run and the rest wait their
// turn: the waiting calls leave the queue, the two tools are ended with everything they
// started, the slots are free, and a call whose client still waits is served at once. The
// stand-in tools run until the test lets them end, which it does only for the last call.
TEST_F(DocumentsOverLoopback, CallsWhoseClientsHaveGoneGiveUpTheirPlaces) {
    link_fake("tool", "pdftotext");
    const auto runs = root / "runs";
    const auto go = root / "go";
    setenv("FAKE_TOOL_RUNS", runs.c_str(), 1);
    setenv("FAKE_TOOL_WAIT_FOR", go.c_str(), 1);
    setenv("FAKE_TOOL_STDOUT", "page text", 1);
    // No time limit ends a tool within the test: only its client's going may.
    setenv("KESTRUN_DOC_TOOL_TIMEOUT_SECS", "3600", 1);
    struct LetToolsEnd {  // whatever the outcome, no stand-in outlives the test
        fs::path go;
        ~LetToolsEnd() {
            testing::write_text(go, "");
            unsetenv("KESTRUN_DOC_TOOL_TIMEOUT_SECS");
        }
    } let_tools_end{go};
    const auto args = json{{"dataBase64", base64("%PDF-1.4 stand-in")}, {"filename", "a.pdf"},
                           {"mimeType", "application/pdf"}};
    const auto request = extraction_request(args);
    const auto& slots = ToolSlots::shared();

    std::vector<testing::RawClient> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(panel->port());
        ASSERT_TRUE(clients.back().send(request));
    }
    ASSERT_TRUE(testing::wait_until([&] { return started_runs(runs).size() == 2 && slots.waiting() == 38; }))
        << started_runs(runs).size() << " tools started, " << slots.waiting() << " calls waiting";
    clients.clear();  // every client gives up
    const auto gave_up = std::chrono::steady_clock::now();

    EXPECT_TRUE(testing::wait_until([&] { return slots.waiting() == 0 && slots.taken() == 0; }))
        << slots.waiting() << " calls still waiting, " << slots.taken() << " slots still taken";
    const auto drained = std::chrono::steady_clock::now();
    const auto started = started_runs(runs);
    for (int pid : started) {
        EXPECT_TRUE(testing::wait_until([&] { return group_members(pid) == 0; })) << "a tool left running: " << pid;
    }
    EXPECT_EQ(testing::read_tool_runs(runs).ended, 0u) << "the tools were ended, not let run to their end";

    // Nothing runs now: the tool of the next call ends at once.
    unsetenv("FAKE_TOOL_WAIT_FOR");
    const auto called = std::chrono::steady_clock::now();
    auto answer = testing::answer_within(
        std::chrono::seconds(20), [&] { return invoke("extract_document_text", args); },
        [&] { testing::write_text(go, ""); });
    ASSERT_TRUE(answer) << "the call waited behind calls nobody waits for";
    const auto ms = [](auto span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); };
    std::printf("queue and slots free %lld ms after the clients left; the next call answered in %lld ms\n",
                static_cast<long long>(ms(drained - gave_up)),
                static_cast<long long>(ms(std::chrono::steady_clock::now() - called)));
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_EQ((*answer)["value"]["text"], "page text");
    EXPECT_EQ(started_runs(runs).size(), started.size() + 1);
}

// Two calls sent at once on one connection by a client that then goes: the tool of the
// first is ended with everything it started, and the second starts no tool, whether the
// client closes the connection or only ends its sending, and whether the second is small
// (read behind the first, it is cancelled too: the client reads both answers) or carries
// far more than the server reads ahead of an answer (more than the system buffers, so the
// client's end comes only behind it: it is dropped, and the connection ends after the
// first's answer).
TEST_F(DocumentsOverLoopback, PipelinedCallsOfAGoneClientAreAllCancelled) {
    link_fake("tool", "pdftotext");
    const auto runs = root / "runs";
    const auto go = root / "go";
    setenv("FAKE_TOOL_RUNS", runs.c_str(), 1);
    setenv("FAKE_TOOL_WAIT_FOR", go.c_str(), 1);
    setenv("KESTRUN_DOC_TOOL_TIMEOUT_SECS", "3600", 1);  // only the client's going ends a tool
    struct LetToolsEnd {  // whatever the outcome, no stand-in outlives the test
        fs::path go;
        ~LetToolsEnd() {
            testing::write_text(go, "");
            unsetenv("KESTRUN_DOC_TOOL_TIMEOUT_SECS");
        }
    } let_tools_end{go};
    const auto document = [&](size_t bytes) {
        return extraction_request({{"dataBase64", base64("%PDF-1.4 stand-in" + std::string(bytes, ' '))},
                                   {"filename", "a.pdf"},
                                   {"mimeType", "application/pdf"}});
    };
    const auto request = document(0);
    const auto large_request = document(8 * platform::HttpServerLimits{}.max_read_ahead);
    const auto& slots = ToolSlots::shared();
    size_t started_before = 0;
    for (const auto& [closes, second, what] : {
             std::tuple{false, &request, "ends its sending"},
             std::tuple{true, &request, "closes the connection"},
             std::tuple{false, &large_request, "ends its sending behind a large call"},
             std::tuple{true, &large_request, "closes the connection behind a large call"},
         }) {
        std::optional<testing::RawClient> client(std::in_place, panel->port());
        ASSERT_TRUE(client->send(request + *second)) << what;
        ASSERT_TRUE(testing::wait_until([&] { return started_runs(runs).size() == started_before + 1; })) << what;
        if (closes) {
            client.reset();
        } else {
            client->finish_sending();
            const auto answers = client->read_until([](const std::string& s) {
                return s.find("Cancelled") != s.rfind("Cancelled");  // two answers
            });
            EXPECT_EQ(answers.find("\"ok\":true"), std::string::npos) << what << ": " << answers;
            EXPECT_NE(answers.find("Cancelled"), std::string::npos) << what << ": " << answers;
            if (second == &request)
                EXPECT_NE(answers.find("Cancelled"), answers.rfind("Cancelled")) << what << ": " << answers;
            else
                EXPECT_EQ(answers.find("Cancelled"), answers.rfind("Cancelled")) << what << ": " << answers;
        }
        const auto pid = started_runs(runs).back();
        EXPECT_TRUE(testing::wait_until([&] { return group_members(pid) == 0; })) << what << ": the tool runs on";
        EXPECT_TRUE(testing::wait_until([&] { return slots.waiting() == 0 && slots.taken() == 0; })) << what;
        started_before = started_runs(runs).size();
    }
    EXPECT_EQ(started_before, 4u) << "the second call of each connection started no tool";
    EXPECT_EQ(testing::read_tool_runs(runs).ended, 0u) << "the tools were ended, not let run to their end";
}

TEST_F(DocumentsOverLoopback, SearchToolInstallsFromALoopbackStandInAndReportsItsStatus) {
    link_fake("qmd", "unused-qmd");  // not on the path as qmd: the launcher must be the one found
    const auto program = fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", (fakes() / "bun").string());
    const auto archive = testing::make_tar_gz({{"package/bin/bun", program}});
    testing::FileServer server("/bun.tgz", archive);
    setenv("KESTRUN_BUN_ARCHIVE_URL", server.url().c_str(), 1);
    setenv("KESTRUN_BUN_ARCHIVE_SHA256", testing::sha256_hex(archive).c_str(), 1);

    EXPECT_EQ(invoke("check_qmd_status")["value"], (json{{"installed", false}, {"version", nullptr}, {"path", nullptr}}));
    const auto launcher = (home() / ".bun/bin/qmd").string();
    EXPECT_EQ(invoke("install_qmd", {{"useChinaMirror", true}}), (json{{"ok", true}, {"value", launcher}}));
    EXPECT_EQ(invoke("check_qmd_status")["value"],
              (json{{"installed", true}, {"version", "qmd 2.8.3"}, {"path", launcher}}));
    EXPECT_EQ(invoke("setup_qmd_index", {{"mode", "full"}}), (json{{"ok", true}, {"value", "qmd status: ok\n"}}));
    EXPECT_EQ(invoke("uninstall_qmd"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("check_qmd_status")["value"]["installed"], false);

    auto hardware = invoke("detect_hardware");
    ASSERT_EQ(hardware["ok"], true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : hardware["value"].items()) keys.push_back(key);
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_GT(hardware["value"]["ram_gb"].get<double>(), 0.0);
}

}  // namespace
}  // namespace kestrun::workspace
