#include "base/ascii.h"
#include "install/node_runtime.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <memory>

#include "base/text_format.h"
#include "install/archive_file.h"
#include "install/install_lock.h"
#include "install/node_digest.h"
#include "install/paths.h"
#include "install/progress.h"
#include "install/staging.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/logs.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::install {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStep = "node";

// Files of the distribution the panel never uses, relative to the node folder; then the
// folder of corepack.
constexpr const char* kRemovedFiles[] = {"CHANGELOG.md", "LICENSE", "README.md", "bin/npx", "bin/corepack"};
constexpr const char* kRemovedFolder = "lib/node_modules/corepack";

// How long the unpacked runtime may take to tell its version.
constexpr double kVersionCheckSeconds = 30;

// The size a response states, as the log shows it: "29.6 MB", "512.0 KB", "300 bytes". A
// response without a length says nothing of the size: the completion line counts it.
std::string download_size_text(std::optional<uint64_t> length) {
    if (!length) return "not stated by the server";
    if (*length >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(*length) / 1048576.0);
    if (*length >= 1024) return fmt::format("{:.1f} KB", static_cast<double>(*length) / 1024.0);
    return fmt::format("{} bytes", *length);
}

void node_progress(const App& app, uint32_t value, const std::string& message, bool completed = false) {
    emit_install_step(app, std::string(kStep), value, message, completed);
}

std::string installed_version() {
    auto text = platform::read_file(bundled_node_version_file());
    if (!text) return "";
    return platform::trim_white_space(*text);
}

// Tries the sources in order; answers once one has delivered a whole body with the
// expected digest. A source whose body breaks off or does not match gives way to the next.
Status download_archive(const App& app, const std::vector<NodeDownloadSource>& sources, ArchiveFile& archive,
                        const std::string& file, const std::string& expected, const DownloadLimits& limits,
                        const std::stop_token& stop) {
    std::string last_error;
    for (size_t i = 0; i < sources.size(); ++i) {
        if (stop.stop_requested()) return fail(std::string(kRunCancelled));
        const auto& source = sources[i];
        install_log(app, "info",
            fmt::format("[Install] Attempt {}/{}: Downloading Node.js from {} ...", i + 1, sources.size(), source.name));
        node_progress(app, 10,
                      i == 0 ? fmt::format("Downloading Node.js v{}...", kBundledNodeVersion)
                             : fmt::format("Retrying download ({})...", source.name));

        uint64_t total = 0;
        uint32_t last_progress = 10;
        DownloadSink sink;
        sink.on_head = [&](std::optional<uint64_t> length) -> Status {
            install_log(app, "info", fmt::format("[Install] Download started from {}", source.name));
            total = length.value_or(0);
            install_log(app, "info", fmt::format("[Install] Download size: {}", download_size_text(length)));
            last_progress = 10;
            return archive.start_attempt();
        };
        sink.on_chunk = [&](std::string_view chunk) -> Status {
            TRY(archive.write(chunk));
            if (total == 0) return {};
            const double share = static_cast<double>(archive.received()) / static_cast<double>(total);
            const auto value = static_cast<uint32_t>(std::max(0.0, 10.0 + std::floor(share * 60.0)));
            if (value > last_progress + 5) {
                last_progress = value;
                node_progress(app, value, fmt::format("Downloading Node.js... {:.0f}%", share * 100.0));
            }
            return {};
        };

        auto done = stream_download(source.url, limits, sink, stop);
        if (done) {
            install_log(app, "info", fmt::format("[Install] Node.js download complete: {} bytes", archive.received()));
            const auto actual = archive.hex_digest();
            if (actual == expected) return {};
            // Nothing of an archive with another digest is kept, let alone unpacked.
            TRY(archive.start_attempt());
            last_error = fmt::format("{}: SHA-256 mismatch for {}: expected {}, got {}; the download was discarded",
                                     source.name, file, expected, actual);
            install_log(app, "warn", fmt::format("[Install] {} failed: {}", source.name, last_error));
            continue;
        }
        switch (done.error().stage) {
            case DownloadStage::Local:
                return fail(done.error().text);
            case DownloadStage::Cancelled:
                install_log(app, "warn", fmt::format("[Install] Download from {} cancelled", source.name));
                return fail(std::string(kRunCancelled));
            case DownloadStage::Request:
                last_error = fmt::format("{}: {}", source.name, done.error().text);
                break;
            case DownloadStage::Status:
                last_error = fmt::format("{}: HTTP {}", source.name, http_status_text(done.error().status));
                break;
            case DownloadStage::Body:
                // A body that breaks off says nothing about the other sources: try them.
                last_error = fmt::format("{}: Download error: {}", source.name, done.error().text);
                break;
        }
        install_log(app, "warn", fmt::format("[Install] {} failed: {}", source.name, last_error));
    }
    return fail(fmt::format("Failed to download Node.js from all sources. Last error: {}", last_error));
}

void remove_unused_files(const fs::path& node_dir) {
    std::error_code ec;
    for (const char* name : kRemovedFiles) fs::remove(node_dir / name, ec);
    fs::remove_all(node_dir / kRemovedFolder, ec);
}

void remove_node_dir(const App& app, const fs::path& node_dir) {
    std::error_code ec;
    fs::remove_all(node_dir, ec);
    if (ec) install_log(app, "warn", fmt::format("[Install] Failed to clean incomplete node dir: {}", ec.message()));
}

enum class InstalledRuntime { Current, OtherRelease, NpmMissing, None };

// What the node folder holds; looks only. A working runtime of another release stays in
// place until its replacement is whole, so a failed update leaves it usable.
InstalledRuntime installed_runtime() {
    if (!platform::path_exists(bundled_node_exe())) return InstalledRuntime::None;
    if (!platform::path_exists(bundled_npm_cli())) return InstalledRuntime::NpmMissing;
    return installed_version() == kBundledNodeVersion ? InstalledRuntime::Current : InstalledRuntime::OtherRelease;
}

void log_already_installed(const App& app) {
    install_log(app, "info", fmt::format("[Install] Node.js already installed at: {}", path_text(bundled_node_exe())));
}

// Says what will happen to the runtime in place; one without npm is removed at once.
void prepare_node_dir(const App& app, InstalledRuntime installed) {
    const auto node_dir = bundled_node_dir();
    if (installed == InstalledRuntime::OtherRelease) {
        const auto version = installed_version();
        install_log(app, "warn",
            fmt::format("[Install] Node.js at {} is {} but v{} is required \u2014 will replace it", path_text(node_dir),
                        version.empty() ? std::string("of an unknown version") : "v" + version, kBundledNodeVersion));
    } else if (installed == InstalledRuntime::NpmMissing) {
        install_log(app, "warn", "[Install] Node.js exists but npm-cli.js is MISSING \u2014 will re-extract");
        remove_node_dir(app, node_dir);
    }
}

// The system tar unpacks the archive into `into`, without its top folder.
Status extract_with_tar(const App& app, const fs::path& archive, const fs::path& into, const std::stop_token& stop) {
    const auto tar = system_tar();
    if (!tar) {
        return fail(fmt::format("Failed to extract zip (tar command not found?): {}", platform::os_error_text(ENOENT)));
    }
    install_log(app, "info",
        fmt::format("[Install] Extracting with {} --strip-components=1: {} -> {}", path_text(*tar), path_text(archive),
                    path_text(into)));
    auto command = hidden_command(tar->string());
    command.arg("-xf").arg(archive.string()).arg("-C").arg(into.string()).arg("--strip-components=1");
    auto extracted = run_captured(command, stop);
    if (!extracted && stop.stop_requested()) return fail(std::string(kRunCancelled));
    if (!extracted) return fail(fmt::format("Failed to extract zip (tar command not found?): {}", extracted.error()));
    if (!extracted->status.success()) {
        const auto text = platform::utf8_lossy(extracted->err);
        install_log(app, "error", fmt::format("[Install] tar extraction FAILED: {}", text));
        return fail(fmt::format("Extract failed: {}", text));
    }
    return {};
}

// The unpacked runtime must start and name the pinned release.
Status check_runtime_runs(const App& app, const fs::path& node_exe, const std::stop_token& stop) {
    auto command = hidden_command(node_exe.string());
    command.arg("--version");
    auto ran = run_with_timeout(command, kVersionCheckSeconds, app, "[Install]", {}, stop);
    if (!ran && ran.error().kind == RunErrorKind::Cancelled) return fail(std::string(kRunCancelled));
    const auto wanted = fmt::format("v{}", kBundledNodeVersion);
    std::string answer;
    if (!ran) answer = ran.error().text;
    else if (!ran->status.success()) answer = ran->status.describe();
    else answer = platform::trim_white_space(platform::utf8_lossy(ran->out));
    if (answer == wanted) {
        install_log(app, "info", fmt::format("[Install] Unpacked Node.js answers {}", answer));
        return {};
    }
    install_log(app, "error", fmt::format("[Install] Unpacked Node.js answered \"{}\" instead of {}", answer, wanted));
    return fail(fmt::format("The unpacked Node.js does not run as v{}: {}", kBundledNodeVersion, answer));
}

// Unpacks the checked archive into a staging folder beside the node folder, makes sure
// npm came with it and that it runs, drops the files the panel never uses, records the
// release in it, then swaps it into place. Until the swap the runtime in place is
// untouched; a failure or a kill leaves only the staging folder, which is cleared. The
// version file goes in with the folder: no moment has a new runtime in place without it.
Status unpack_runtime(const App& app, const fs::path& archive, const fs::path& node_dir,
                      const NodeInstallOptions& options) {
    node_progress(app, 75, "Extracting Node.js...");
    auto made = make_staging_folder(node_dir);
    if (!made) return fail(fmt::format("Failed to create node dir: {}", made.error()));
    const auto staging = platform::ScratchFolder::adopt(*made);
    const auto started = Clock::now();

    TRY(extract_with_tar(app, archive, staging.path(), options.stop));
    install_log(app, "info", fmt::format("[Install] tar extraction OK in {}", elapsed_since(started)));

    const auto npm_cli = bundled_npm_cli();
    if (!platform::path_exists(staging.path() / npm_cli.lexically_relative(node_dir))) {
        install_log(app, "error",
            fmt::format("[Install] CRITICAL: npm-cli.js missing at {}! Extraction may have failed for deep paths.",
                        path_text(npm_cli)));
        return fail(
            "Node.js extraction incomplete: npm not found. Please enable long paths in Windows or try reinstalling.");
    }
    install_log(app, "info", fmt::format("[Install] npm-cli.js verified at {}", path_text(npm_cli)));
    TRY(check_runtime_runs(app, staging.path() / bundled_node_exe().lexically_relative(node_dir), options.stop));

    remove_unused_files(staging.path());
    auto version = platform::write_file_atomically(staging.path() / kNodeVersionFileName, kBundledNodeVersion,
                                                   platform::kReadableFile);
    if (!version) return fail(fmt::format("Failed to record the Node.js version: {}", version.error().message()));
    if (options.stop.stop_requested()) return fail(std::string(kRunCancelled));
    TRY(swap_into_place(staging.path(), node_dir));
    if (options.after_swap) TRY(options.after_swap());
    install_log(app, "info",
        fmt::format("[Install] Node.js v{} ({}) extracted into {} in {}", kBundledNodeVersion,
                    path_text(archive.filename()), path_text(node_dir), elapsed_since(started)));
    return {};
}

}  // namespace

fs::path bundled_node_version_file() { return bundled_node_dir() / kNodeVersionFileName; }

std::string node_platform_id() {
#if defined(__aarch64__)
    return "linux-arm64";
#else
    return "linux-x64";
#endif
}

std::string node_archive_name() {
    return fmt::format("node-v{}-{}.tar.gz", kBundledNodeVersion, node_platform_id());
}

std::vector<NodeDownloadSource> node_download_sources(bool china, std::string_view file) {
    const auto official = fmt::format("{}/dist/v{}/{}", settings::get("NODE_DIST_OFFICIAL_URL"), kBundledNodeVersion, file);
    const auto cdn =
        fmt::format("{}/binaries/node/v{}/{}", settings::get("NODE_DIST_CHINA_CDN_URL"), kBundledNodeVersion, file);
    const auto alt =
        fmt::format("{}/mirrors/node/v{}/{}", settings::get("NODE_DIST_CHINA_ALT_URL"), kBundledNodeVersion, file);
    if (china) return {{"China mirror", cdn}, {"China mirror (alt)", alt}, {"Official", official}};
    return {{"Official", official}, {"China CDN", cdn}, {"China mirror", alt}};
}

std::string node_digest_setting(std::string_view archive) {
    std::string name = "NODE_SHA256_";
    for (char c : archive) {
        name += ascii_is_alnum(c) ? ascii_upper_char(c) : '_';
    }
    return name;
}

Result<std::string> install_bundled_node(const App& app, std::optional<bool> use_china_mirror,
                                         const NodeInstallOptions& options) {
    const auto node_dir = bundled_node_dir();
    const auto root = app_data_dir();

    // A complete runtime of this release needs nothing written, not even the lock (a
    // read-only install root is fine), and never waits for another installer.
    if (installed_runtime() == InstalledRuntime::Current) {
        log_already_installed(app);
        return path_text(node_dir);
    }

    // One installer at a time; a second caller finds the runtime complete once it gets in.
    const auto lock = TRY(InstallLock::acquire(root, options.stop));
    const auto installed = installed_runtime();
    if (installed == InstalledRuntime::Current) {
        log_already_installed(app);
        return path_text(node_dir);
    }
    prepare_node_dir(app, installed);

    const bool china = prefer_china_sources(use_china_mirror, options.probe,
                                            [&] { node_progress(app, 5, "Detecting network location..."); },
                                            options.stop);
    if (options.stop.stop_requested()) return fail(std::string(kRunCancelled));
    const auto file = node_archive_name();
    const auto sources = node_download_sources(china, file);
    install_log(app, "info", fmt::format("[Install] Platform={}, mirror={}, file={}", node_platform_id(), china, file));
    const auto expected = TRY(expected_node_digest(app, file, sources, options.download, options.stop));

    // The download folder lies in the install root, so a kill that skips its removal
    // leaves it where the next holder of the install lock clears it.
    auto folder = TRY(make_install_folder(root, kDownloadPrefix));
    ArchiveFile archive(folder.path() / file);
    TRY(download_archive(app, sources, archive, file, expected, options.download, options.stop));
    archive.close();

    TRY(unpack_runtime(app, archive.path(), node_dir, options));

    folder.remove();
    node_progress(app, 100, fmt::format("Node.js v{} installed", kBundledNodeVersion), true);
    install_log(app, "info",
        fmt::format("[Install] Node.js v{} installed to: {}", kBundledNodeVersion, path_text(node_dir)));
    return path_text(node_dir);
}

}  // namespace kestrun::install
