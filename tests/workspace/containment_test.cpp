// The four workspace file commands refuse every path that resolves outside the workspace,
// and change nothing outside it while doing so.
#include <gtest/gtest.h>

#include <functional>

#include "workspace/workspace_files.h"
#include "workspace_fixture.h"

namespace kestrun::workspace {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

class WorkspaceContainment : public testing::WorkspaceEnv {};

// Both overloads flatten a result to text, "ok" or the error, so that commands with different
// return types fit the one std::function of the table.
std::string outcome(const Status& done) { return done ? "ok" : done.error(); }
template <class T>
std::string outcome(const Result<T>& value) {
    return value ? "ok" : value.error();
}

TEST_F(WorkspaceContainment, RefusesEveryWayOutWithItsTextAndChangesNothingOutside) {
    lay_out();
    const std::string w = ws().string();
    const std::string denied = "Access denied: path is outside workspace directory";
    struct Case {
        std::string what;
        std::function<std::string()> run;
        std::string expected;
    };
    // These helpers only wrap a path in a closure; the command itself runs at c.run(), after the
    // snapshot below is taken. The path is captured by value, as the argument is gone by then.
    auto list = [](std::string p) { return [p] { return outcome(list_workspace_files(p)); }; };
    auto read = [](std::string p) { return [p] { return outcome(read_workspace_file(p)); }; };
    auto write = [](std::string p) { return [p] { return outcome(write_workspace_text_file(p, "pwned")); }; };
    auto zip = [](std::vector<std::string> p) { return [p] { return outcome(zip_workspace_files(p, "x.zip")); }; };
    // The s suffix keeps the bytes after \0: a plain literal would end there, and "/a.txt\0.png"
    // would name the existing a.txt. Such paths are expected to fail as an invalid argument, not
    // as access denied. In "/new/../../escape", new/.. leads back to the workspace and the next ..
    // leaves it, though new does not exist. in_file points to a.txt inside, so that write is
    // refused for going through a link, not for where the link leads.
    const Case cases[] = {
        {"list ..", list(w + "/.."), denied},
        {"list sibling", list(sibling().string()), denied},
        {"list sibling through ..", list(w + "/../workspace2"), denied},
        {"list absolute", list("/"), denied},
        {"list folder link", list(w + "/out_dir"), denied},
        {"list NUL", list(w + "/sub\0/.."s), "Directory not found: Invalid argument"},
        {"read ..", read(w + "/../workspace2/w2.txt"), denied},
        {"read absolute", read((outside() / "secret.txt").string()), denied},
        {"read link", read(w + "/out_file"), denied},
        {"read through folder link", read(w + "/out_dir/secret.txt"), denied},
        {"read NUL", read(w + "/a.txt\0.png"s), "File not found or inaccessible: Invalid argument"},
        {"write ..", write(w + "/../workspace2/w2.txt"), denied},
        {"write .. into new folders", write(w + "/new/../../escape/x.txt"), denied},
        {"write absolute", write((outside() / "secret.txt").string()), denied},
        {"write new folders outside", write((outside() / "p" / "q" / "x.txt").string()), denied},
        {"write link", write(w + "/out_file"), denied},
        {"write link to a workspace file", write(w + "/in_file"), denied},
        {"write through folder link", write(w + "/out_dir/secret.txt"), denied},
        {"write NUL in folder", write(w + "/sub\0/../x.txt"s), "Failed to resolve parent directory: Invalid argument"},
        {"write NUL in name", write(w + "/a.txt\0x"s), "Failed to resolve parent directory: Invalid argument"},
        {"zip ..", zip({w + "/a.txt", w + "/../workspace2/w2.txt"}),
         "Access denied: path outside workspace: " + w + "/../workspace2/w2.txt"},
        {"zip link", zip({w + "/out_file"}), "Access denied: path outside workspace: " + w + "/out_file"},
        {"zip absolute", zip({(outside() / "secret.txt").string()}),
         "Access denied: path outside workspace: " + (outside() / "secret.txt").string()},
        {"zip NUL", zip({w + "/a.txt\0.png"s}), "File not found: " + w + "/a.txt\0.png (Invalid argument)"s},
    };
    // Taken once and compared after each command, so the first case that changes something is
    // named by its own message; later cases may then fail too, as the snapshot is not renewed.
    const auto before = everything_outside();
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(), c.expected) << c.what;
        EXPECT_EQ(everything_outside(), before) << c.what;
    }
    EXPECT_EQ(testing::slurp(ws() / "a.txt"), "A") << "a link to it was not written through";
    EXPECT_FALSE(fs::exists(ws() / "new")) << "nothing created before the refusal";
}

TEST_F(WorkspaceContainment, AcceptsTheRootItselfAndLinksThatStayInside) {
    lay_out();
    EXPECT_TRUE(list_workspace_files(ws().string()));
    // Reading follows the link to a.txt, while the test above expects a write through the same
    // link to be refused.
    auto via_link = read_workspace_file((ws() / "in_file").string());
    ASSERT_TRUE(via_link) << via_link.error();
    EXPECT_EQ(via_link->filename, "a.txt") << "named after the canonical path";
    EXPECT_TRUE(zip_workspace_files({(ws() / "in_file").string()}, "in.zip"));
    // The .. reaches the command as it stands, since operator/ does not normalize. sub/.. is the
    // workspace again, so c.txt lands in its root: a .. is refused only when it leads out.
    EXPECT_TRUE(write_workspace_text_file((ws() / "sub" / ".." / "c.txt").string(), "C"));
    EXPECT_EQ(testing::slurp(ws() / "c.txt"), "C");
}

}  // namespace
}  // namespace kestrun::workspace
