#include "platform/download_file.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "platform/windows/system.h"

// SHA-256 through BCrypt (CNG); the file through CreateFileW.
namespace kestrun::platform {

struct Sha256Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) ::BCryptDestroyHash(hash);
        if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256Digest::Sha256Digest() : state_(std::make_unique<State>()) {
    if (::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) >= 0)
        ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
}
Sha256Digest::~Sha256Digest() = default;

void Sha256Digest::update(std::string_view bytes) {
    while (state_->hash != nullptr && !bytes.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
        bytes.remove_prefix(chunk);
    }
}

std::string Sha256Digest::hex() {
    unsigned char digest[32] = {};
    // Without a hash object (the provider could not be opened) no digest can match.
    if (state_->hash == nullptr || ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0) < 0) return "unavailable";
    std::string out;
    for (unsigned char byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

DownloadFile::DownloadFile(std::filesystem::path path) : path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    if (created_ && !kept_) ::DeleteFileW(path_.c_str());
}

std::expected<void, std::string> DownloadFile::create() {
    HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error_text());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !::SetEndOfFile(file)) {
        const DWORD code = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ERROR_CANT_RESOLVE_FILENAME
                                                                                   : ::GetLastError();
        ::CloseHandle(file);
        return std::unexpected(windows::error_text(code));
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    created_ = true;
    return {};
}

bool DownloadFile::is_open() const { return handle_ != -1; }

std::expected<void, std::string> DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
        if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr))
            return std::unexpected(windows::last_error_text());
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<void, std::string> DownloadFile::close() {
    const auto file = reinterpret_cast<HANDLE>(std::exchange(handle_, -1));
    if (!::CloseHandle(file)) return std::unexpected(windows::last_error_text());
    return {};
}

}  // namespace kestrun::platform
