#pragma once
// Installs the gateway package that ships with the panel into the install root: the
// package files over drumvale/, its self-reference, the custom skills, the manifest (the
// record of the installed bundle), the console helper, the optional PinchTab program and
// the launcher bin/drumvale. Installs neither Node.js nor the npm dependencies.
#include <filesystem>
#include <string>

#include "base/outcome.h"
#include "install/copy_tree.h"
#include "shell/events.h"

namespace kestrun::install {

// The launcher: a POSIX sh script that runs the private node on the gateway's entry
// script with all its arguments. Both paths are quoted so any install path works.
std::string launcher_script(const std::filesystem::path& node_exe, const std::filesystem::path& entry_script);

// A text as one sh word in single quotes ('…', each ' written '\'').
std::string sh_quote(std::string_view text);

// Answers the installed gateway folder as text; sends "install-progress" events at 10 and
// 100 (step "drumvale"), none on failure. Holds the install lock while it writes. A stop
// requested on `seams.stop` while it waits for the lock or fills the staging copy ends it
// with kRunCancelled, the installed package untouched; after the swap it runs to its end.
Result<std::string> install_bundled_drumvale(const App& app, const CopySeams& seams = default_copy_seams());

}  // namespace kestrun::install
