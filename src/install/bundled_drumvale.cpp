#include "install/bundled_drumvale.h"

#include <cstdio>

#include <fmt/format.h>

#include "install/install_lock.h"
#include "install/paths.h"
#include "install/progress.h"
#include "install/resources.h"
#include "install/self_reference.h"
#include "platform/files.h"
#include "shell/logs.h"

namespace kestrun::install {

namespace {

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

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

// Removes a stale folder of the installed package before the copy; a failure is only logged.
void clean_stale(const App& app, const fs::path& package, const char* name) {
    const auto stale = package / name;
    if (!config::path_exists(stale)) return;
    install_log(app, "info", fmt::format("[Install] Cleaning stale {}/ before copy", name));
    std::error_code ec;
    fs::remove_all(stale, ec);
    if (ec) install_log(app, "warn", fmt::format("[Install] Failed to clean {}/: {}", name, ec.message()));
}

// A plain copy of an optional file; answers the error text or nothing.
std::optional<std::string> copy_once(const CopySeams& seams, const fs::path& from, const fs::path& to) {
    if (auto ec = seams.copy_file(from, to)) return ec.message();
    return std::nullopt;
}

// Writes the launcher through a fresh file and a rename, so a shell that is reading the
// old script never sees a half-written one.
Status write_launcher(const fs::path& path, const std::string& text) {
    if (auto written = platform::write_file_atomically(path, text, platform::kExecutableFile); !written) {
        return fail(fmt::format("Failed to create wrapper: {}", written.error().message()));
    }
    return {};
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
    return fmt::format("#!/bin/sh\nexec {} {} \"$@\"\n", sh_quote(node_exe.native()), sh_quote(entry_script.native()));
}

Result<std::string> install_bundled_drumvale(const App& app, const CopySeams& seams) {
    const auto resources = TRY(bundled_resource_dir(app));
    const auto source = resources / "drumvale" / "package";
    const bool source_exists = config::path_exists(source);
    install_log(app, "info",
                fmt::format("[Install] install_bundled_drumvale: resource={} exists={}", path_text(source), source_exists));
    if (!source_exists) {
        install_log(app, "error", "[Install] Bundled Drumvale not found at " + path_text(source));
        list_folder("[Bundled]   Contents of resource_path:", resources);
        list_folder("[Bundled]   Contents of drumvale/:", resources / "drumvale");
        return fail("Bundled Drumvale not found");
    }
    list_package(source);

    const auto root = app_data_dir();
    const auto lock = TRY(InstallLock::acquire(root));

    const auto package = bundled_drumvale_dir();
    install_log(app, "info", "[Install] Copying Drumvale to: " + path_text(package));
    clean_stale(app, package, "dist");
    clean_stale(app, package, "pi-extensions");

    std::error_code ec;
    fs::create_directories(package, ec);
    if (ec) return fail(fmt::format("Failed to create drumvale dir: {}", ec.message()));

    emit_install_step(app, "drumvale", 10, "Copying Drumvale...", false);

    TRY(copy_dir_recursive(source, package, seams));
    install_log(app, "info", "[Install] Drumvale files copied successfully");

    TRY(build_self_reference(app, package));

    const auto skills_source = resources / "drumvale-skills";
    if (config::path_exists(skills_source)) {
        const auto skills = bundled_skills_dir();
        if (config::path_exists(skills)) fs::remove_all(skills, ec);
        ec.clear();
        fs::create_directories(skills, ec);
        if (ec) return fail(fmt::format("Failed to create drumvale-skills dir: {}", ec.message()));
        TRY(copy_dir_recursive(skills_source, skills, seams));
        install_log(app, "info", "[Install] Custom skills copied successfully");
    }

    if (config::path_exists(resources / "manifest.json")) {
        if (auto error = copy_once(seams, resources / "manifest.json", package / "manifest.json")) {
            install_log(app, "warn", "[Install] Failed to copy manifest.json for version tracking: " + *error);
        } else {
            install_log(app, "info", "[Install] manifest.json copied for version tracking");
        }
    }

    if (config::path_exists(resources / "windows-hide-console.cjs")) {
        if (auto error = copy_once(seams, resources / "windows-hide-console.cjs", package / "windows-hide-console.cjs")) {
            install_log(app, "warn", "[Install] Failed to copy windows-hide-console.cjs: " + *error);
        } else {
            install_log(app, "info", "[Install] Copied windows-hide-console.cjs for CMD window suppression");
        }
    }

    const auto bin = bundled_bin_dir();
    fs::create_directories(bin, ec);  // a failure shows when the launcher is written
    const auto wrapper = bundled_wrapper_file();
    install_log(app, "info", "[Install] Creating wrapper: " + path_text(wrapper));
    const auto script = launcher_script(fs::absolute(bundled_node_exe(), ec), fs::absolute(package / "dist" / "index.js", ec));
    TRY(write_launcher(wrapper, script));
    install_log(app, "info", "[Install] Drumvale wrapper created OK");

    const auto pinchtab = resources / "bin" / "pinchtab";
    if (config::path_exists(pinchtab)) {
        if (auto error = copy_once(seams, pinchtab, bin / "pinchtab")) {
            install_log(app, "warn", "[Install] Failed to copy PinchTab binary: " + *error);
        } else {
            install_log(app, "info", "[Install] PinchTab binary installed");
        }
    } else {
        install_log(app, "info", "[Install] PinchTab binary not bundled (" + path_text(pinchtab) + "), skipping");
    }

    emit_install_step(app, "drumvale", 100, "Drumvale installed", true);
    return path_text(package);
}

}  // namespace kestrun::install
