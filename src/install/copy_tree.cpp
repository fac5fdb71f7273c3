#include "install/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/task_pool.h"

namespace kestrun {

namespace {

constexpr int kAttempts = 6;

void notice(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
};

std::error_code write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

std::error_code copy_regular_file(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.ok()) return last_error();
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return last_error();
    if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
    const mode_t mode = st.st_mode & 0777;

    int out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out_fd < 0 && errno == ELOOP) {
        // A link where the file goes: replace the link, never write through it.
        if (::unlink(to.c_str()) != 0) return last_error();
        out_fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    Fd out(out_fd);
    if (!out.ok()) return last_error();

    std::vector<char> buffer(1 << 16);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        if (auto ec = write_all(out.get(), buffer.data(), static_cast<size_t>(n))) return ec;
    }
    if (::fchmod(out.get(), mode) != 0) return last_error();
    return {};
}

CopySeams default_copy_seams() {
    return {copy_regular_file, [](std::chrono::seconds wait) {
                platform::BlockingSection blocking;
                std::this_thread::sleep_for(wait);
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
            notice(fmt::format("[Bundled] File locked (attempt {}/{}), retrying in {}s: {}", attempt, kAttempts - 1,
                               attempt, from.string()));
            seams.sleep(std::chrono::seconds(attempt));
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
        notice("[copy_dir_recursive] Skipping symlink/junction: " + from.string());
        return {};
    }
    if (!fs::is_directory(status)) {
        if (!fs::is_regular_file(status)) {
            notice("[copy_dir_recursive] Skipping special file: " + from.string());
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
        const auto& entry = *it;
        const fs::path source = entry.path();
        const fs::path target = to / source.filename();
        const auto kind = entry.symlink_status(ec);
        if (ec) return fail("Failed to read entry: " + ec.message());
        if (fs::is_symlink(kind)) {
            notice("[copy_dir_recursive] Skipping symlink entry: " + source.string());
            continue;
        }
        if (fs::is_directory(kind)) {
            if (auto ok = copy_dir_recursive(source, target, seams); !ok) return ok;
        } else if (fs::is_regular_file(kind)) {
            if (auto ok = copy_file_retrying(source, target, seams); !ok) return ok;
        } else {
            notice("[copy_dir_recursive] Skipping special file entry: " + source.string());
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
    const bool drive = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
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

}  // namespace kestrun
