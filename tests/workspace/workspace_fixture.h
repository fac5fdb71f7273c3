#pragma once
// A scratch home with an agent workspace, a folder outside it, the sibling "workspace2"
// and links from inside to outside.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/test_env.h"

namespace kestrun::testing {

class WorkspaceEnv : public ScratchEnv {
protected:
    void SetUp() override {
        ScratchEnv::SetUp();
        unsetenv("KESTRUN_WORKSPACE_MAX_BYTES");
    }
    void TearDown() override {
        unsetenv("KESTRUN_WORKSPACE_MAX_BYTES");
        ScratchEnv::TearDown();
    }

    fs::path ws() const { return home() / ".drumvale" / "workspace"; }
    fs::path outside() const { return root / "outside"; }
    fs::path sibling() const { return home() / ".drumvale" / "workspace2"; }

    // The workspace with a.txt and sub/b.txt, outside/secret.txt, workspace2/w2.txt, and
    // the links out_file -> outside/secret.txt, out_dir -> outside, in_file -> a.txt.
    void lay_out() {
        write_text(ws() / "a.txt", "A");
        write_text(ws() / "sub" / "b.txt", "B");
        write_text(outside() / "secret.txt", "S");
        write_text(sibling() / "w2.txt", "W");
        fs::create_symlink(outside() / "secret.txt", ws() / "out_file");
        fs::create_directory_symlink(outside(), ws() / "out_dir");
        fs::create_symlink(ws() / "a.txt", ws() / "in_file");
    }

    // Every path under the scratch folder but the workspace, with its content ("<dir>"
    // for folders, "-> target" for links): what the commands must never change.
    std::map<std::string, std::string> everything_outside() const {
        std::map<std::string, std::string> seen;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path p = it->path();
            if (p == ws()) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink()) seen[p.string()] = "-> " + fs::read_symlink(p).string();
            else if (it->is_directory()) seen[p.string()] = "<dir>";
            else seen[p.string()] = slurp(p);
        }
        return seen;
    }
};

}  // namespace kestrun::testing
