/*
 * Downloads a Node.js release archive, checks its SHA-256, unpacks it below the home folder with
 * the system tar and puts its bin folder on PATH. install_nodejs drives the steps in a fixed
 * order: the expected digest is obtained before the archive, and nothing is unpacked until
 * fetch_archive has found the two equal. PATH is changed in two places, in .profile for later
 * login shells and in this process's environment for programs it starts afterwards.
 */
#include "setup/global_node.h"

#include <fmt/format.h>

#include "base/json_text.h"
#include "base/text_format.h"
#include "install/archive_file.h"
#include "install/install_text.h"
#include "install/node_digest.h"
#include "install/node_runtime.h"
#include "install/paths.h"
#include "install/progress.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "shell/runners.h"
#include "shell/settings.h"

namespace kestrun::setup {

namespace fs = std::filesystem;

namespace {

void nodejs_progress(const App& app, uint32_t value, std::string message) {
    install::emit_progress(app, install::kInstallProgressEvent, install::InstallProgress{"nodejs", value, std::move(message), std::nullopt});
}

// Must match the top folder inside the archive: tar unpacks into the parent folder, and
// global_node_folder then appends this name to find the result.
std::string node_folder_name() { return fmt::format("node-v{}-{}", install::kBundledNodeVersion, install::node_platform_id()); }

// The archive from the official source into `archive`, whole and with the expected digest.
Status fetch_archive(const std::string& url, const std::string& expected, install::ArchiveFile& archive,
                     const install::DownloadLimits& limits) {
    install::DownloadSink sink;
    // The size offered with the head is ignored; the head only starts an attempt on the archive
    // file. Both callbacks hand the archive's own result back to the downloader.
    sink.on_head = [&](std::optional<uint64_t>) { return archive.start_attempt(); };
    sink.on_chunk = [&](std::string_view chunk) { return archive.write(chunk); };
    auto done = install::stream_download(url, limits, sink);
    if (!done) {
        switch (done.error().stage) {
            case install::DownloadStage::Request:
                return fail(fmt::format("Download failed: {}", done.error().text));
            case install::DownloadStage::Status:
                // This stage is worded from the numeric status; the other stages carry a text of
                // their own.
                return fail(fmt::format("Download failed with status: {}", http_status_text(done.error().status)));
            case install::DownloadStage::Body:
                return fail(fmt::format("Failed to read download: {}", done.error().text));
            case install::DownloadStage::Local:
                return fail(fmt::format("Failed to save archive: {}", done.error().text));
            case install::DownloadStage::Cancelled:  // this road is never stopped
                return fail(done.error().text);
        }
    }
    const auto actual = archive.hex_digest();
    // Plain string equality, so the expected digest must use the same letter case for its hex
    // digits as hex_digest does.
    if (actual != expected) {
        return fail(fmt::format("Failed to read download: SHA-256 mismatch for {}: expected {}, got {}",
                                archive.path().filename().string(), expected, actual));
    }
    return {};
}

// The folder `into` must exist already, because -C makes tar change into it. No compression flag
// is passed, so tar has to recognise the compression from the archive itself.
Status unpack(const fs::path& archive, const fs::path& into) {
    const auto tar = install::system_tar();
    if (!tar) return fail(fmt::format("Failed to extract: {}", platform::os_error_text(ENOENT)));
    auto command = hidden_command(tar->string());
    command.arg("-xf").arg(archive.string()).arg("-C").arg(into.string());
    auto ran = run_captured(command);
    if (!ran) return fail(fmt::format("Failed to extract: {}", ran.error()));
    // Reached when tar ran but exited with a failure. Its error output may hold bytes that are not
    // UTF-8, hence the lossy conversion before it goes into the text.
    if (!ran->status.success()) return fail(fmt::format("Extract failed: {}", platform::utf8_lossy(ran->err)));
    return {};
}

void prefix_process_path(const fs::path& bin) {
    auto path = platform::env("PATH");
    // An unset or non-UTF-8 PATH is left as it is, and the installation still counts as done.
    if (!path || !is_valid_utf8(*path)) return;
    platform::set_env("PATH", platform::search_path_with(bin.string(), path));
}

}  // namespace

fs::path global_node_folder(const fs::path& home) { return home / ".drumvale" / "node" / node_folder_name(); }

std::string profile_path_line(const fs::path& node_folder) {
    std::string escaped;
    for (char c : (node_folder / "bin").string()) {
        // These four characters keep a special meaning inside sh's double quotes: /home/a$b
        // becomes /home/a\$b. The $PATH of the format string is added after this loop, so it stays
        // unescaped and the shell expands it.
        if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
        escaped += c;
    }
    return fmt::format("export PATH=\"{}:$PATH\"", escaped);
}

Status add_line_once(const fs::path& file, const std::string& line) {
    std::string text;
    // A missing file counts as empty text. An existing file that cannot be read ends the call
    // here, so it is never replaced by one holding just the new line.
    if (platform::path_exists(file)) text = TRY(platform::read_file(file));
    for (size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        // A last line without a newline ends at the end of the text. For "a\nb" the lines start at
        // 0 and 2, then start becomes 4, past the size of 3, and the loop ends.
        if (end == std::string::npos) end = text.size();
        if (std::string_view(text).substr(start, end - start) == line) return {};
        start = end + 1;
    }
    // Without this, the new line would be glued to an unfinished last line.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += line + "\n";
    if (auto written = platform::write_file_atomically(file, text, platform::kReadableFile); !written) {
        return fail(written.error().message());
    }
    return {};
}

Status install_nodejs(const App& app, const install::DownloadLimits& limits) {
    const auto home = platform::home_dir();
    if (!home) return fail("Cannot find home directory");
    nodejs_progress(app, 5, "Downloading Node.js...");

    const auto file = install::node_archive_name();
    const auto url = fmt::format("{}/dist/v{}/{}", settings::get("NODE_DIST_OFFICIAL_URL"), install::kBundledNodeVersion, file);
    const auto expected = TRY(install::expected_node_digest(app, file, install::node_download_sources(false, file), limits));
    const auto temp = platform::user_temp_dir();
    if (!temp) return fail(fmt::format("Failed to save archive: {}", temp.error()));
    const auto folder = TRY(install::make_install_folder(*temp, "node-download-"));
    // Declared after folder, so it is destroyed before the folder object that its path lies in.
    install::ArchiveFile archive(folder.path() / file);
    TRY(fetch_archive(url, expected, archive, limits));
    // Closed before unpacking because tar is a separate process that opens the same path and must
    // find the complete file.
    archive.close();

    nodejs_progress(app, 50, "Extracting Node.js...");
    const auto target = *home / ".drumvale" / "node";
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(fmt::format("Failed to create directory: {}", platform::os_error_text(ec.value())));
    TRY(unpack(archive.path(), target));

    nodejs_progress(app, 80, "Configuring PATH...");
    const auto node_folder = global_node_folder(*home);
    // A failure here is only a warning: Node.js is already unpacked and this process's PATH is
    // still changed. The line contains the version, so a newer one adds a second line; that line
    // runs later and puts its folder in front.
    if (auto added = add_line_once(*home / ".profile", profile_path_line(node_folder)); !added) {
        install::stderr_line(fmt::format("Warning: Failed to update PATH: {}", added.error()));
    }
    prefix_process_path(node_folder / "bin");

    nodejs_progress(app, 100, "Node.js installed successfully!");
    return {};
}

}  // namespace kestrun::setup
