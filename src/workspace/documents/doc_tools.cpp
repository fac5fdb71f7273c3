/*
 * Reports which document tools are on this machine and installs the absent ones through the
 * system's package manager. One constant table drives both: doc_tool_catalogue probes each row's
 * program, and install_missing_doc_tools collects the rows not found, picks the Chocolatey, apt or
 * Homebrew road by system name and probes again afterwards. The roads check that their package
 * manager exists, report progress to the page and share run_package_manager for running it and
 * wording its failures.
 */
#include "workspace/documents/doc_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

#include "install/progress.h"
#include "platform/os_family.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_id.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::workspace {

namespace {

constexpr std::string_view kStep = "doc-tools";

// The catalogue: display name, program, formats, Homebrew, apt and Chocolatey packages.
struct CatalogueRow {
    std::string_view name;
    // The program looked up to decide whether the tool is installed; it often differs from the
    // package name, as ssconvert comes with gnumeric.
    std::string_view command;
    std::vector<std::string> formats;
    std::string_view brew;
    std::string_view apt;
    // May be left empty for a tool without a Chocolatey package: choco_road skips such a row. The
    // apt and Homebrew names are passed on unchecked, so those must be filled.
    std::string_view choco;
};

// Built on the first call and never changed, so pointers to its rows stay valid; the installation
// keeps such pointers while it runs.
const std::vector<CatalogueRow>& catalogue_rows() {
    static const std::vector<CatalogueRow> rows = {
        {"pdftotext (Poppler)", "pdftotext", {".pdf"}, "poppler", "poppler-utils", "xpdf-utils"},
        {"antiword", "antiword", {".doc"}, "antiword", "antiword", "antiword"},
        {"unrtf", "unrtf", {".rtf"}, "unrtf", "unrtf", "unrtf"},
        {"ssconvert (Gnumeric)", "ssconvert", {".xls", ".xlsx"}, "gnumeric", "gnumeric", "gnumeric"},
        {"7z (p7zip)", "7z", {".7z", ".rar"}, "p7zip", "p7zip-full", "7zip"},
    };
    return rows;
}

// The .doc reader that extraction runs; its package has the same name everywhere.
constexpr std::string_view kCatdoc = "catdoc";

std::string joined(const std::vector<std::string>& packages) { return fmt::format("{}", fmt::join(packages, " ")); }

// Runs a package manager without a time limit; `tool` words the texts ("apt-get").
Status run_package_manager(const App& app, Command command, std::string_view tool) {
    auto ran = run_captured(command);
    // Two failures are told apart: here the program could not be run at all, below it ran and
    // ended without success, and its standard error becomes the reason.
    if (!ran) return fail(fmt::format("Failed to run {}: {}", tool, ran.error()));
    if (ran->status.success()) return {};
    const auto text = fmt::format("{} install failed: {}", tool, platform::utf8_lossy(ran->err));
    if (tool == "brew") std::cerr << "[DocTools] brew install failed: " << platform::utf8_lossy(ran->err) << '\n';
    install::emit_install_step(app, kStep, 0, "Installation failed", true, text);
    return fail(text);
}

// Takes the rows rather than package names, unlike the other two roads, because it has to filter
// out rows without a Chocolatey package.
Status choco_road(const App& app, const std::vector<const CatalogueRow*>& missing) {
    const auto page = settings::get("CHOCOLATEY_INSTALL_URL");
    if (!command_exists("choco")) {
        install::emit_install_step(app, kStep, 0, "Chocolatey not found", true,
                                   "Chocolatey is not installed. Please install it first: " + page);
        return fail("Chocolatey not found. Install from " + page);
    }
    std::vector<std::string> packages;
    for (const auto* row : missing) {
        if (!row->choco.empty()) packages.emplace_back(row->choco);
    }
    // Running choco with no package names would be pointless, so this ends as a success. It is
    // reached only when every missing row lacks a Chocolatey name.
    if (packages.empty()) {
        install::emit_install_step(app, kStep, 100, "No installable packages for Windows", true);
        return {};
    }
    std::cerr << "[DocTools] Installing via choco: " << joined(packages) << '\n';
    install::emit_install_step(app, kStep, 30, fmt::format("choco install {}...", joined(packages)));
    auto command = hidden_command("choco");
    // "-y" confirms choco's prompts in advance, since nobody can answer them here.
    command.arg("install").arg("-y");
    for (const auto& p : packages) command.arg(p);
    return run_package_manager(app, std::move(command), "choco");
}

// The packages may be catdoc alone, when every catalogue tool is present. `access` goes to
// apt_install_command, which builds the whole command line from it.
Status apt_road(const App& app, const std::vector<std::string>& packages, AptAccess access) {
    if (!command_exists("apt-get")) {
        install::emit_install_step(app, kStep, 0, "apt-get not found", true, "apt-get not available on this system");
        return fail("apt-get not found");
    }
    install::emit_install_step(app, kStep, 30, fmt::format("apt-get install {}...", joined(packages)));
    auto command = apt_install_command(packages, access);
    return run_package_manager(app, std::move(command), "apt-get");
}

Status brew_road(const App& app, const std::vector<std::string>& packages) {
    const auto page = settings::get("HOMEBREW_URL");
    if (!command_exists("brew")) {
        install::emit_install_step(app, kStep, 0, "Homebrew not found", true,
                                   "Homebrew is not installed. Please install it first: " + page);
        return fail("Homebrew not found. Install from " + page);
    }
    std::cerr << "[DocTools] Installing via brew: " << joined(packages) << '\n';
    install::emit_install_step(app, kStep, 30, fmt::format("brew install {}...", joined(packages)));
    auto command = hidden_command("brew");
    command.arg("install");
    for (const auto& p : packages) command.arg(p);
    return run_package_manager(app, std::move(command), "brew");
}

}  // namespace

std::string_view build_system_name() { return platform::os_name(platform::os_family()); }

ordered_json DocToolInfo::to_json() const {
    ordered_json row;
    row["name"] = name;
    row["command"] = command;
    row["installed"] = installed;
    row["formats"] = formats;
    row["brew_package"] = brew_package;
    row["apt_package"] = apt_package;
    row["choco_package"] = choco_package;
    return row;
}

// Looks up every program anew on each call, so the answer follows installs and removals made
// outside the panel. Rows keep the table's order, which install_missing_doc_tools depends on.
std::vector<DocToolInfo> doc_tool_catalogue() {
    std::vector<DocToolInfo> rows;
    for (const auto& r : catalogue_rows()) {
        rows.push_back({std::string(r.name), std::string(r.command), command_exists(std::string(r.command)), r.formats,
                        std::string(r.brew), std::string(r.apt), std::string(r.choco)});
    }
    return rows;
}

ordered_json catalogue_json(const std::vector<DocToolInfo>& rows) {
    ordered_json list = ordered_json::array();
    for (const auto& row : rows) list.push_back(row.to_json());
    return list;
}

// Sets the apt access only; `system` keeps the value DocToolRoads gives it.
DocToolRoads default_doc_tool_roads() {
    DocToolRoads roads;
    roads.apt = default_apt_access();
    return roads;
}

Result<std::vector<DocToolInfo>> install_missing_doc_tools(const App& app, const DocToolRoads& roads) {
    auto before = doc_tool_catalogue();
    std::vector<const CatalogueRow*> missing;
    for (size_t i = 0; i < before.size(); ++i) {
        // Index i means the same tool in both lists, because doc_tool_catalogue makes one row per
        // table row in order. Filtering or sorting there would install the wrong packages.
        if (!before[i].installed) missing.push_back(&catalogue_rows()[i]);
    }
    // The apt and Homebrew roads also bring catdoc, the .doc reader, when it is missing.
    const bool add_catdoc = (roads.system == "linux" || roads.system == "macos") && !command_exists(std::string(kCatdoc));
    // With pdftotext and catdoc missing on Linux the count is 2, and apt is given "poppler-utils
    // catdoc". With nothing missing the first probe is returned and no progress is reported.
    const size_t count = missing.size() + (add_catdoc ? 1 : 0);
    if (count == 0) return before;

    install::emit_install_step(app, kStep, 10, fmt::format("Installing {} missing tools...", count));
    // The pointer to member selects the column, so one lambda serves both apt and Homebrew; catdoc
    // is added by hand as it has no table row.
    auto packages = [&](std::string_view CatalogueRow::*package) {
        std::vector<std::string> names;
        for (const auto* row : missing) names.emplace_back(row->*package);
        if (add_catdoc) names.emplace_back(kCatdoc);
        return names;
    };
    if (roads.system == "windows") {
        // TRY leaves at once on failure, so the completion step below never follows a road's own
        // failure step.
        TRY(choco_road(app, missing));
    } else if (roads.system == "linux") {
        TRY(apt_road(app, packages(&CatalogueRow::apt), roads.apt));
    } else if (roads.system == "macos") {
        TRY(brew_road(app, packages(&CatalogueRow::brew)));
    } else {
        return fail(fmt::format("Unsupported platform: {}", roads.system));
    }
    // Probed again instead of marking the missing rows as installed: a tool whose program still
    // cannot be found stays shown as absent.
    auto after = doc_tool_catalogue();
    install::emit_install_step(app, kStep, 100, "Installation complete", true);
    return after;
}

}  // namespace kestrun::workspace
