/*
 * Derives the places of the installed pieces from the install root and the runtime's folder, and
 * answers which of them are there. The checks come in two strengths: some only ask whether files
 * exist, while the dependency check also compares the completion mark with the lock file's present
 * digest. The installation writes that mark from lock_file_digest too, so both sides must keep
 * computing it the same way. bundled_install_complete joins both kinds.
 */
#include "install/paths.h"

#include "install/npm_dependencies.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/text.h"

namespace kestrun::install {

fs::path bundled_npm_cli() { return bundled_node_dir() / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js"; }

fs::path bundled_drumvale_dir() { return app_data_dir() / "drumvale"; }

fs::path bundled_bin_dir() { return app_data_dir() / "bin"; }

fs::path bundled_wrapper_file() { return bundled_bin_dir() / "drumvale"; }

std::optional<fs::path> bundled_wrapper_path() {
    auto path = bundled_wrapper_file();
    if (platform::path_exists(path)) return path;
    return std::nullopt;
}

fs::path bundled_skills_dir() { return app_data_dir() / "drumvale-skills"; }

// The dependencies are not looked at here, so this can be true while node_modules is missing.
bool bundled_files_ready() {
    return platform::path_exists(bundled_wrapper_file()) &&
           platform::path_exists(bundled_drumvale_dir() / "dist" / "index.js") && platform::path_exists(bundled_node_exe());
}

bool is_bundled_node_installed() {
    return platform::path_exists(bundled_node_exe()) && platform::path_exists(bundled_npm_cli());
}

bool is_bundled_drumvale_installed() {
    const auto package = bundled_drumvale_dir();
    for (const char* name : {"package.json", "dist/index.js", "package-lock.json"}) {
        if (!platform::path_exists(package / name)) return false;
    }
    return true;
}

Status verify_drumvale_dependencies() {
    const auto modules = bundled_drumvale_dir() / "node_modules";
    std::error_code ec;
    // With an error code, a folder that is missing or cannot be examined gives false instead of an
    // exception; a plain file of that name is refused too.
    if (!fs::is_directory(modules, ec)) return fail("node_modules directory does not exist");
    // Looks only for the package names, not at their contents; whether npm finished is left to the
    // mark.
    for (const char* name : {"dotenv", "express", "ws", "commander", "zod"}) {
        if (!platform::path_exists(modules / name)) return fail(std::string("missing critical dependency: ") + name);
    }
    // An installation killed half-way leaves packages but no mark. One finished before
    // the mark existed left only its time marker (every installation since takes both
    // back before it starts).
    auto mark = platform::read_file(bundled_drumvale_dir() / kDepsCompleteMarkName);
    if (!mark) {
        if (platform::path_exists(bundled_drumvale_dir() / kDepsMarkerName)) return {};
        return fail("dependency installation did not complete");
    }
    auto digest = lock_file_digest();
    // A lock file that cannot be read counts as changed. White space around the stored digest is
    // ignored, so a line end after it does no harm.
    if (!digest || platform::trim_white_space(*mark) != *digest) {
        return fail("package-lock.json changed since the dependencies were installed");
    }
    return {};
}

// Hashes the file's bytes as they are: even a reformatted lock file with the same packages gives
// another digest and calls for a new installation.
Result<std::string> lock_file_digest() {
    auto text = TRY(platform::read_file(bundled_drumvale_dir() / "package-lock.json"));
    platform::Sha256 digest;
    digest.update(text);
    return digest.hex_digest();
}

// Drops the reason; callers that have to show it use verify_drumvale_dependencies.
bool drumvale_dependencies_installed() { return verify_drumvale_dependencies().has_value(); }

bool bundled_install_complete() { return bundled_files_ready() && drumvale_dependencies_installed(); }

std::string path_text(const fs::path& path) { return platform::path_utf8(path); }

}  // namespace kestrun::install
