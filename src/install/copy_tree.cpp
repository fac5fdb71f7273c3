#include "base/ascii.h"
#include "install/copy_tree.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "install/install_text.h"
#include "platform/files.h"
#include "platform/task_pool.h"
#include "shell/runners.h"

namespace kestrun::install {

namespace {

constexpr int kAttempts = 6;

}  // namespace

std::error_code copy_regular_file(const fs::path& from, const fs::path& to) {
    auto in = platform::File::open_for_reading(from, platform::Links::Refuse);
    if (!in) return in.error();
    const auto info = in->info();
    if (!info) return info.error();
    if (info->kind != platform::FileKind::Regular) return std::make_error_code(std::errc::invalid_argument);
    const auto mode = info->permissions & fs::perms::all;

    auto out = platform::File::create(to, platform::Creation::Truncate, mode);
    if (!out && out.error() == std::errc::too_many_symbolic_link_levels) {
        // A link where the file goes: replace the link, never write through it.
        if (auto removed = platform::remove_file(to); !removed) return removed.error();
        out = platform::File::create(to, platform::Creation::Truncate, mode);
    }
    if (!out) return out.error();
    if (auto copied = in->copy_to(*out); !copied) return copied.error();
    if (auto set = out->set_permissions(mode); !set) return set.error();
    return {};
}

CopySeams default_copy_seams() {
    return {copy_regular_file, [](std::chrono::seconds wait, std::stop_token stop) {
                return platform::wait_unless_stopped(wait, stop);
            }};
}

bool is_busy_error(const std::error_code& error) {
    return error == std::errc::text_file_busy || error == std::errc::device_or_resource_busy;
}

Status copy_file_retrying(const fs::path& from, const fs::path& to, const CopySeams& seams) {
    for (int attempt = 1;; ++attempt) {
        const auto error = seams.copy_file(from, to);
        if (!error) return {};
        if (is_busy_error(error) && attempt < kAttempts) {
            stderr_line(fmt::format("[Bundled] File locked (attempt {}/{}), retrying in {}s: {}", attempt,
                                    kAttempts - 1, attempt, from.string()));
            if (!seams.sleep(std::chrono::seconds(attempt), seams.stop)) return fail(std::string(kRunCancelled));
            continue;
        }
        return fail(fmt::format("Failed to copy {}: {}", from.string(), error.message()));
    }
}

Status copy_dir_recursive(const fs::path& from, const fs::path& to, const CopySeams& seams) {
    std::error_code ec;
    const auto status = fs::status(from, ec);
    if (ec) return fail("Source does not exist: " + from.string());
    const auto own = fs::symlink_status(from, ec);
    if (!ec && fs::is_symlink(own)) {
        stderr_line("[copy_dir_recursive] Skipping symlink/junction: " + from.string());
        return {};
    }
    if (!fs::is_directory(status)) {
        if (!fs::is_regular_file(status)) {
            stderr_line("[copy_dir_recursive] Skipping special file: " + from.string());
            return {};
        }
        fs::create_directories(to.parent_path(), ec);  // a failure shows in the copy
        return copy_file_retrying(from, to, seams);
    }

    fs::create_directories(to, ec);
    if (ec) return fail(fmt::format("Failed to create dir {}: {}", to.string(), ec.message()));
    fs::directory_iterator it(from, ec);
    if (ec) return fail(fmt::format("Failed to read dir {}: {}", from.string(), ec.message()));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return fail("Failed to read entry: " + ec.message());
        if (seams.stop.stop_requested()) return fail(std::string(kRunCancelled));
        const auto& entry = *it;
        const fs::path source = entry.path();
        const fs::path target = to / source.filename();
        const auto kind = entry.symlink_status(ec);
        if (ec) return fail("Failed to read entry: " + ec.message());
        if (fs::is_symlink(kind)) {
            stderr_line("[copy_dir_recursive] Skipping symlink entry: " + source.string());
            continue;
        }
        if (fs::is_directory(kind)) {
            TRY(copy_dir_recursive(source, target, seams));
        } else if (fs::is_regular_file(kind)) {
            TRY(copy_file_retrying(source, target, seams));
        } else {
            stderr_line("[copy_dir_recursive] Skipping special file entry: " + source.string());
        }
    }
    if (ec) return fail("Failed to read entry: " + ec.message());
    return {};
}

std::string extended_length_path(std::string_view path) {
    if (path.starts_with("\\\\?\\")) return std::string(path);
    std::string text(path);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    std::string prefix;
    std::string rest;
    const bool drive = text.size() >= 3 && ascii_is_alpha(text[0]) && text[1] == ':' &&
                       text[2] == '\\';
    if (drive) {
        prefix = "\\\\?\\" + text.substr(0, 2);
        rest = text.substr(3);
    } else if (text.starts_with("\\\\") && text.size() > 2 && text[2] != '\\') {
        // \\server\share\…: the server and share are the root.
        const size_t server_end = text.find('\\', 2);
        if (server_end == std::string::npos || server_end + 1 >= text.size()) return std::string(path);
        const size_t share_end = text.find('\\', server_end + 1);
        const std::string root = text.substr(2, share_end == std::string::npos ? std::string::npos : share_end - 2);
        prefix = "\\\\?\\UNC\\" + root;
        rest = share_end == std::string::npos ? std::string() : text.substr(share_end + 1);
    } else {
        return std::string(path);
    }

    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= rest.size()) {
        size_t next = rest.find('\\', at);
        if (next == std::string::npos) next = rest.size();
        std::string part = rest.substr(at, next - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        at = next + 1;
    }
    std::string out = prefix + "\\";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

}  // namespace kestrun::install
