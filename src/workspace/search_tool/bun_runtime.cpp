/*
 * Locates the Bun program for the user, or puts it in place from a configured archive. install_bun
 * downloads into a scratch folder, handing the expected digest to the download itself, and passes
 * the file to unpack_bun once that succeeded. unpack_bun streams the one matching entry into a
 * pending replacement of the target and commits it after the whole archive has been read. Failures
 * come back as short sentences that a caller can put after its own prefix.
 */
#include "workspace/search_tool/bun_runtime.h"

#include <fmt/format.h>

#include <memory>

#include "platform/archive_file.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/scratch_folder.h"
#include "shell/settings.h"

namespace kestrun::workspace {

namespace {

// Bun is a single program of about 100 MB; an entry far larger is not it.
constexpr int64_t kMaxBunBytes = 1024LL * 1024 * 1024;

// The other Bun paths start here, so the lookup, the installation and the global packages agree on
// one base folder even when home is unknown.
fs::path bun_home() {
    if (auto home = platform::home_dir()) return *home;
    return platform::user_temp_dir().value_or(fs::temp_directory_path());
}

std::string download_failure(const platform::HttpError& error) {
    switch (error.kind) {
        case platform::HttpFailure::Digest: return "the Bun archive's SHA-256 digest does not match the configured one";
        case platform::HttpFailure::Status: return fmt::format("the Bun archive's download answered HTTP {}", error.status);
        default: return fmt::format("the Bun archive could not be downloaded: {}", error.text);
    }
}

}  // namespace

fs::path bun_bin_dir() { return bun_home() / ".bun" / "bin"; }
fs::path bun_global_dir() { return bun_bin_dir().parent_path() / "install" / "global"; }

std::optional<fs::path> find_bun() {
    // The user's own copy wins over one on the search path, so what install_bun wrote is what
    // later calls find.
    const auto own = bun_bin_dir() / "bun";
    if (platform::is_executable(own)) return own;
    return platform::find_program("bun", platform::env("PATH").value_or(""));
}

BunArchive configured_bun_archive() {
    return {settings::get("BUN_ARCHIVE_URL"), settings::get("BUN_ARCHIVE_SHA256")};
}

Status unpack_bun(const fs::path& archive, const fs::path& target) {
    auto unreadable = [](const std::string& why) { return fail(fmt::format("the Bun archive cannot be read: {}", why)); };
    auto reader = platform::ArchiveReader::open_file(archive, platform::ArchiveInput::AnyTarOrZip);
    if (!reader) return unreadable(reader.error());
    // Empty until an entry matches, so it also tells a second match and an archive without any
    // match apart from the good case.
    std::optional<platform::FileReplacement> program;
    while (true) {
        auto entry = reader->next();
        if (!entry) return unreadable(entry.error());
        if (!*entry) break;
        // Only the last part of the entry's name counts: "some-folder/bun" matches, while a folder
        // named "bun" fails the type test.
        if (fs::path((*entry)->name).filename() != "bun" || (*entry)->type != platform::ArchiveEntryType::File) continue;
        if (program) return fail("the Bun archive holds more than one file named bun");
        // An entry may state no size, which counts as 0 here; the running total below then
        // enforces the limit.
        if ((*entry)->size.value_or(0) > kMaxBunBytes) return fail("the Bun archive's program is too large");
        auto begun = platform::FileReplacement::begin(target, platform::kExecutableFile);
        if (!begun) return fail(fmt::format("cannot write {}: {}", target.string(), begun.error().message()));
        program.emplace(std::move(*begun));
        int64_t total = 0;
        while (true) {
            auto piece = reader->read();
            if (!piece) return unreadable(piece.error());
            // An empty piece marks the end of this entry. The outer loop still goes on to the
            // remaining entries, so a second "bun" is noticed before anything is committed.
            if (piece->empty()) break;
            total += static_cast<int64_t>(piece->size());
            // Tested before the write, so at most kMaxBunBytes reach the disk whatever size the
            // entry stated; exactly 1 GiB still passes.
            if (total > kMaxBunBytes) return fail("the Bun archive's program is too large");
            if (auto written = program->write(*piece); !written) {
                return fail(fmt::format("cannot write {}: {}", target.string(), written.error().message()));
            }
        }
    }
    if (!program) return fail("the Bun archive holds no file named bun");
    // Reached only when every entry was read without error, so a damaged or ambiguous archive
    // returns before the commit.
    if (auto committed = program->commit(); !committed) {
        return fail(fmt::format("cannot write {}: {}", target.string(), committed.error().message()));
    }
    return {};
}

Result<fs::path> install_bun(const BunArchive& archive) {
    // Refused before any folder is made or any request is sent, since the download would have
    // nothing to be checked against.
    if (archive.sha256.empty()) return fail("no SHA-256 digest is configured for the Bun archive");
    // The holder must stay in scope until unpack_bun returns, because the archive it reads lies in
    // this folder.
    auto folder = platform::ScratchFolder::make("kestrun-bun-");
    if (!folder) return fail(fmt::format("cannot make a download folder: {}", folder.error()));

    platform::HttpDownload download;
    download.url = archive.url;
    download.file = folder->path() / "bun-archive";
    download.limits.connect = std::chrono::seconds(15);
    download.limits.low_speed_bytes = 1024;
    download.limits.low_speed_window = std::chrono::seconds(30);
    download.expected_sha256 = archive.sha256;
    if (auto fetched = platform::http_download(download); !fetched) return fail(download_failure(fetched.error()));

    const auto target = bun_bin_dir() / "bun";
    std::error_code ec;
    // A folder that already exists is not an error here, so installing again into the same place
    // works.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create {}: {}", target.parent_path().string(), ec.message()));
    TRY(unpack_bun(download.file, target));
    return target;
}

}  // namespace kestrun::workspace
