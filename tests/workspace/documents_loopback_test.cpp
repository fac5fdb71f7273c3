// The document, search-tool and hardware commands as the page reaches them: through the
// loopback transport, with the real Debian tools and the fakes on the search path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/loopback_panel.h"
#include "support/waits.h"
#include "workspace/doc_fixture.h"

namespace kestrun::workspace {
namespace {

using testing::base64;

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
