// zip_workspace_files: several workspace files as one ZIP archive, built in memory.
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "platform/archive_file.h"
#include "platform/containment.h"
#include "workspace/workspace_files.h"
#include "workspace/workspace_read.h"
#include "workspace/workspace_root.h"

namespace kestrun::workspace {

namespace {

namespace fs = std::filesystem;

// 1980-01-01 00:00:00 local time, the earliest time a ZIP entry can carry; the archive
// stores the local wall-clock time.
time_t zip_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// A flat ZIP archive in memory: Deflate at level 6, fixed entry time, mode 0644.
class ZipWriter {
public:
    Status add(const std::string& name, std::string_view data) {
        if (auto begun = zip_.begin_file(name, data.size(), zip_epoch()); !begun) {
            return fail(fmt::format("Failed to add file to ZIP: {}", begun.error()));
        }
        if (auto written = zip_.write(data); !written) {
            return fail(fmt::format("Failed to write file data to ZIP: {}", written.error()));
        }
        return {};
    }

    Result<std::string> finish() {
        auto bytes = zip_.finish();
        if (!bytes) return fail(fmt::format("Failed to finalize ZIP: {}", bytes.error()));
        return bytes;
    }

private:
    platform::ArchiveWriter zip_{platform::ArchiveOutput::Zip};
};

// Names entries after their files. A name already given goes to the first free
// "<stem>-<n><.ext>", n counted per name from 1; a file whose own name is such a variant
// ("report-1.pdf" after two "report.pdf") is renamed the same way, so no two entries share
// a name.
class EntryNamer {
public:
    std::string next(const std::string& name) {
        if (used_.insert(name).second) return name;
        const fs::path p(name);
        std::string stem = p.stem().string();
        if (stem.empty()) stem = "file";
        for (int& n = counters_[name];;) {
            auto candidate = fmt::format("{}-{}{}", stem, ++n, p.extension().string());
            if (used_.insert(candidate).second) return candidate;
        }
    }

private:
    std::set<std::string> used_;
    std::map<std::string, int> counters_;
};

}  // namespace

Result<WorkspaceFileData> zip_workspace_files(const std::vector<std::string>& file_paths,
                                              const std::string& zip_filename) {
    if (file_paths.empty()) return fail("No files to zip");
    const fs::path root = TRY(canonical_workspace_root());
    // Each file is resolved, checked, read, packed and let go before the next: memory
    // holds the archive and one file. The cap counts the files together.
    const uint64_t limit = workspace_max_bytes();
    uint64_t total = 0;
    EntryNamer namer;
    ZipWriter zip;
    for (const auto& given : file_paths) {
        auto path = platform::canonical_path(given);
        if (!path) return fail(fmt::format("File not found: {} ({})", given, path.error().message()));
        if (!platform::lies_within(root, *path)) return fail(fmt::format("Access denied: path outside workspace: {}", given));
        auto bytes = read_capped(*path, limit - total, limit);
        if (!bytes) return fail(fmt::format("Failed to read {}: {}", given, bytes.error()));
        total += bytes->size();
        TRY(zip.add(namer.next(path->filename().empty() ? "file" : path->filename().string()), *bytes));
    }
    std::string archive = TRY(zip.finish());
    workspace_log(fmt::format("[Workspace] Created ZIP: {} ({} files, {} bytes)", zip_filename, file_paths.size(),
                              archive.size()));
    return WorkspaceFileData{encode_base64(archive), zip_filename, "application/zip", archive.size()};
}

}  // namespace kestrun::workspace
