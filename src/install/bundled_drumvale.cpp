#include "install/bundled_drumvale.h"

#include <fmt/format.h>

#include "install/install_lock.h"
#include "install/install_text.h"
#include "install/npm_dependencies.h"
#include "install/paths.h"
#include "install/progress.h"
#include "install/resources.h"
#include "install/self_reference.h"
#include "install/staging.h"
#include "platform/files.h"
#include "shell/logs.h"

namespace kestrun::install {

namespace {

void list_folder(const std::string& title, const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    stderr_line(title);
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        stderr_line("[Bundled]     " + it->path().string());
    }
}

void list_package(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    stderr_line("[Bundled]   Contents of drumvale/package/:");
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code kind_ec;
        const bool folder = fs::is_directory(it->symlink_status(kind_ec));
        stderr_line(fmt::format("[Bundled]     {} {}", folder ? "[DIR]" : "[FILE]", it->path().filename().string()));
    }
}

// Folders of the installed package that the new copy replaces rather than keeps.
constexpr const char* kReplacedFolders[] = {"dist", "pi-extensions"};

void return_carried_files(const std::vector<std::string>& names, const fs::path& staging, const fs::path& package) {
    for (const auto& name : names) {
        std::error_code ignored;
        fs::rename(staging / name, package / name, ignored);
    }
}

// Moves what the installed package holds beyond the packaged files (node_modules, the
// install marks, files of earlier releases) into the staging copy, by renames. The
// packaged files win over installed ones of the same name; without the installed
// node_modules the dependency marks stay behind too. On a failure everything moved goes
// back and the installed package is as it was. Answers the names moved.
Result<std::vector<std::string>> carry_over_installed_files(const App& app, const fs::path& package,
                                                            const fs::path& staging) {
    std::error_code ec;
    fs::directory_iterator it(package, ec);
    if (ec) return std::vector<std::string>{};  // nothing installed yet
    std::vector<std::string> names;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    const bool modules_kept = std::ranges::find(names, "node_modules") != names.end() &&
                              !fs::exists(fs::symlink_status(staging / "node_modules", ec));
    std::vector<std::string> moved;
    for (const auto& name : names) {
        if (std::ranges::find(kReplacedFolders, name) != std::end(kReplacedFolders)) {
            install_log(app, "info", fmt::format("[Install] Cleaning stale {}/ before copy", name));
            continue;
        }
        if ((name == kDepsCompleteMarkName || name == kDepsMarkerName) && !modules_kept) continue;
        if (fs::exists(fs::symlink_status(staging / name, ec))) continue;
        fs::rename(package / name, staging / name, ec);
        if (ec) {
            const auto error = fmt::format("Failed to keep {} of the installed package: {}", name, ec.message());
            return_carried_files(moved, staging, package);
            return fail(error);
        }
        moved.push_back(name);
    }
    return moved;
}

// One plain copy of a file the installation can do without: a failure is only logged.
void copy_optional_file(const App& app, const CopySeams& seams, const fs::path& from, const fs::path& to,
                        const std::string& copied_line, const std::string& failure_prefix) {
    if (auto ec = seams.copy_file(from, to)) {
        install_log(app, "warn", failure_prefix + ec.message());
    } else {
        install_log(app, "info", copied_line);
    }
}

// Writes the launcher through a fresh file and a rename, so a shell that is reading the
// old script never sees a half-written one.
Status write_launcher(const fs::path& path, const std::string& text) {
    if (auto written = platform::write_file_atomically(path, text, platform::kExecutableFile); !written) {
        return fail(fmt::format("Failed to create wrapper: {}", written.error().message()));
    }
    return {};
}

// The packaged gateway package, drumvale/package in the resources; when it is missing the
// resource folder's contents are listed on standard error.
Result<fs::path> packaged_gateway(const App& app, const fs::path& resources) {
    const auto source = resources / "drumvale" / "package";
    const bool source_exists = platform::path_exists(source);
    install_log(app, "info",
                fmt::format("[Install] install_bundled_drumvale: resource={} exists={}", path_text(source), source_exists));
    if (!source_exists) {
        install_log(app, "error", "[Install] Bundled Drumvale not found at " + path_text(source));
        list_folder("[Bundled]   Contents of resource_path:", resources);
        list_folder("[Bundled]   Contents of drumvale/:", resources / "drumvale");
        return fail("Bundled Drumvale not found");
    }
    list_package(source);
    return source;
}

// The package files, with what the installed package holds beyond them and the
// package's self-reference, are put together in a staging folder and swapped in whole: a
// failure or a kill on the way leaves the installed package untouched.
Status copy_package(const App& app, const fs::path& source, const fs::path& package, const CopySeams& seams) {
    install_log(app, "info", "[Install] Copying Drumvale to: " + path_text(package));
    auto made = make_staging_folder(package);
    if (!made) return fail(fmt::format("Failed to create drumvale dir: {}", made.error()));
    struct Removal {
        fs::path path;
        ~Removal() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } staging{*made};

    emit_install_step(app, "drumvale", 10, "Copying Drumvale...", false);

    TRY(copy_dir_recursive(source, staging.path, seams));
    install_log(app, "info", "[Install] Drumvale files copied successfully");
    const auto carried = TRY(carry_over_installed_files(app, package, staging.path));
    auto swapped = build_self_reference(app, staging.path);
    if (swapped) swapped = swap_into_place(staging.path, package);
    if (!swapped) {
        // The installed package is in place again; what was moved out of it goes back.
        return_carried_files(carried, staging.path, package);
        install_log(app, "error", fmt::format("[Install] {}", swapped.error()));
    }
    return swapped;
}

// Packaged custom skills replace the installed ones.
Status copy_skills(const App& app, const fs::path& resources, const CopySeams& seams) {
    const auto skills_source = resources / "drumvale-skills";
    if (!platform::path_exists(skills_source)) return {};
    const auto skills = bundled_skills_dir();
    std::error_code ec;
    if (platform::path_exists(skills)) fs::remove_all(skills, ec);
    ec.clear();
    fs::create_directories(skills, ec);
    if (ec) return fail(fmt::format("Failed to create drumvale-skills dir: {}", ec.message()));
    TRY(copy_dir_recursive(skills_source, skills, seams));
    install_log(app, "info", "[Install] Custom skills copied successfully");
    return {};
}

// The manifest (which bundle is installed) and the console helper, when packaged.
void copy_package_extras(const App& app, const fs::path& resources, const fs::path& package, const CopySeams& seams) {
    if (platform::path_exists(resources / "manifest.json")) {
        copy_optional_file(app, seams, resources / "manifest.json", package / "manifest.json",
                           "[Install] manifest.json copied for version tracking",
                           "[Install] Failed to copy manifest.json for version tracking: ");
    }
    if (platform::path_exists(resources / "windows-hide-console.cjs")) {
        copy_optional_file(app, seams, resources / "windows-hide-console.cjs", package / "windows-hide-console.cjs",
                           "[Install] Copied windows-hide-console.cjs for CMD window suppression",
                           "[Install] Failed to copy windows-hide-console.cjs: ");
    }
}

// bin/drumvale, running the private node on the installed package's entry script.
Status create_launcher(const App& app, const fs::path& package) {
    std::error_code ec;
    fs::create_directories(bundled_bin_dir(), ec);  // a failure shows when the launcher is written
    const auto wrapper = bundled_wrapper_file();
    install_log(app, "info", "[Install] Creating wrapper: " + path_text(wrapper));
    const auto script =
        launcher_script(fs::absolute(bundled_node_exe(), ec), fs::absolute(package / "dist" / "index.js", ec));
    TRY(write_launcher(wrapper, script));
    install_log(app, "info", "[Install] Drumvale wrapper created OK");
    return {};
}

// The optional PinchTab program goes next to the launcher; it is never started.
void copy_pinchtab(const App& app, const fs::path& resources, const CopySeams& seams) {
    const auto pinchtab = resources / "bin" / "pinchtab";
    if (!platform::path_exists(pinchtab)) {
        install_log(app, "info", "[Install] PinchTab binary not bundled (" + path_text(pinchtab) + "), skipping");
        return;
    }
    copy_optional_file(app, seams, pinchtab, bundled_bin_dir() / "pinchtab", "[Install] PinchTab binary installed",
                       "[Install] Failed to copy PinchTab binary: ");
}

}  // namespace

std::string sh_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

std::string launcher_script(const fs::path& node_exe, const fs::path& entry_script) {
    return fmt::format("#!/bin/sh\nexec {} {} \"$@\"\n", sh_quote(node_exe.string()), sh_quote(entry_script.string()));
}

Result<std::string> install_bundled_drumvale(const App& app, const CopySeams& seams) {
    const auto resources = TRY(bundled_resource_dir(app));
    const auto source = TRY(packaged_gateway(app, resources));

    const auto lock = TRY(InstallLock::acquire(app_data_dir(), seams.stop));
    const auto package = bundled_drumvale_dir();
    TRY(copy_package(app, source, package, seams));
    // The package is in place: the rest replaces files in place (the skills, the launcher),
    // so a stop no longer cuts it short.
    auto in_place = seams;
    in_place.stop = {};
    TRY(copy_skills(app, resources, in_place));
    copy_package_extras(app, resources, package, in_place);
    TRY(create_launcher(app, package));
    copy_pinchtab(app, resources, in_place);

    emit_install_step(app, "drumvale", 100, "Drumvale installed", true);
    return path_text(package);
}

}  // namespace kestrun::install
