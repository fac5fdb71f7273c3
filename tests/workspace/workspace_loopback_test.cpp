// The seven workspace commands as the page reaches them: through the loopback transport.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.h"

#include "support/loopback_panel.h"
#include "workspace/workspace_root.h"
#include "workspace_fixture.h"

namespace kestrun::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceOverLoopback : public testing::WorkspaceEnv {};

TEST_F(WorkspaceOverLoopback, CommandsAnswerWithTheirKeysAndRefuseTheWayOut) {
    testing::LoopbackPanel panel;
    auto invoke = [&](const std::string& cmd, json args = json::object()) { return panel.invoke(cmd, args, 30); };
    const std::string w = ws().string();
    const json denied = {{"ok", false}, {"error", "Access denied: path is outside workspace directory"}};

    EXPECT_EQ(invoke("read_task_progress"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("write_workspace_text_file", {{"filePath", w + "/from-ai/r/SOUL.md"}, {"content", "# Soul"}}),
              (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("list_workspace_files", {{"dirPath", w + "/from-ai/"}}),
              (json{{"ok", true}, {"value", {fs::canonical(ws()).string() + "/from-ai/r/SOUL.md"}}}));
    EXPECT_EQ(invoke("read_workspace_file", {{"filePath", w + "/from-ai/r/SOUL.md"}}).dump(),
              R"({"ok":true,"value":{"data_base64":"IyBTb3Vs","filename":"SOUL.md","mime_type":"application/octet-stream","size":6}})");
    auto zip = invoke("zip_workspace_files", {{"filePaths", {w + "/from-ai/r/SOUL.md"}}, {"zipFilename", "f.zip"}});
    EXPECT_EQ(zip["value"]["filename"], "f.zip") << zip.dump();
    EXPECT_EQ(zip["value"]["mime_type"], "application/zip");
    auto saved = invoke("save_media_to_workspace", {{"dataBase64", "aGk="}, {"filename", "../hi.txt"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    EXPECT_TRUE(saved["value"].get<std::string>().starts_with(w + "/from-app/"));
    EXPECT_TRUE(saved["value"].get<std::string>().ends_with("__hi.txt"));
    EXPECT_EQ(invoke("create_task_workspace", {{"taskId", "20250305140709"}}),
              (json{{"ok", true}, {"value", w + "/from-ai/task-20250305140709"}}));
    testing::write_text(ws() / "_task.md", "step 1");
    EXPECT_EQ(invoke("read_task_progress"), (json{{"ok", true}, {"value", "step 1"}}));

    // The way out, from outside.
    lay_out();
    const auto before = everything_outside();
    EXPECT_EQ(invoke("list_workspace_files", {{"dirPath", sibling().string()}}), denied);
    EXPECT_EQ(invoke("read_workspace_file", {{"filePath", w + "/out_file"}}), denied);
    EXPECT_EQ(invoke("write_workspace_text_file", {{"filePath", w + "/out_file"}, {"content", "x"}}), denied);
    EXPECT_EQ(invoke("write_workspace_text_file", {{"filePath", w + "/../workspace2/w2.txt"}, {"content", "x"}}), denied);
    EXPECT_EQ(invoke("zip_workspace_files", {{"filePaths", {w + "/out_dir/secret.txt"}}, {"zipFilename", "x.zip"}}),
              (json{{"ok", false}, {"error", "Access denied: path outside workspace: " + w + "/out_dir/secret.txt"}}));
    EXPECT_EQ(invoke("create_task_workspace", {{"taskId", "!!!"}}),
              (json{{"ok", false}, {"error", "Invalid task_id: must contain at least one alphanumeric character"}}));
    EXPECT_EQ(invoke("zip_workspace_files", {{"filePaths", json::array()}, {"zipFilename", "x.zip"}}),
              (json{{"ok", false}, {"error", "No files to zip"}}));
    EXPECT_EQ(everything_outside(), before);
    EXPECT_EQ(invoke("zip_workspace_files", {{"filePaths", json::array({w})}})["error"],
              "invalid args `zipFilename` for command `zip_workspace_files`: command zip_workspace_files missing "
              "required key zipFilename");
}

// The commands that carry files take bodies as large as the window passes them, not the
// 1 MiB of every other command.
TEST_F(WorkspaceOverLoopback, AFourMegabyteFileTravelsBothWays) {
    testing::LoopbackPanel panel;
    std::string bytes;
    for (int i = 0; bytes.size() < (4u << 20); ++i) bytes += fmt::format("line {} of a large file\n", i);
    const std::string w = ws().string();

    auto saved = panel.invoke("save_media_to_workspace", {{"dataBase64", encode_base64(bytes)}, {"filename", "big.txt"}});
    ASSERT_EQ(saved["ok"], true) << saved.dump().substr(0, 200);
    auto read = panel.invoke("read_workspace_file", {{"filePath", saved["value"]}});
    ASSERT_EQ(read["ok"], true) << read.dump().substr(0, 200);
    EXPECT_EQ(read["value"]["size"], bytes.size());
    EXPECT_EQ(decode_base64(read["value"]["data_base64"].get<std::string>()), bytes);

    auto written = panel.invoke("write_workspace_text_file", {{"filePath", w + "/from-ai/big.md"}, {"content", bytes}});
    EXPECT_EQ(written, (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(testing::slurp(ws() / "from-ai" / "big.md"), bytes);

    // Read and answered (a kind no tool reads, so nothing runs).
    auto extracted = panel.invoke("extract_document_text",
                                  {{"dataBase64", encode_base64(bytes)}, {"filename", "big.bin"}, {"mimeType", "x/y"}});
    EXPECT_EQ(extracted, (json{{"ok", false}, {"error", "Unsupported document type: x/y (bin)"}}));
}

TEST_F(WorkspaceOverLoopback, TheStateDirectoryVariableNeverMovesTheWorkspace) {
    setenv("DRUMVALE_STATE_DIR", (root / "state").c_str(), 1);
    auto dir = workspace_dir();
    unsetenv("DRUMVALE_STATE_DIR");
    EXPECT_EQ(dir, ws());
}

}  // namespace
}  // namespace kestrun::workspace
