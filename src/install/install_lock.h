#pragma once
// An exclusive lock between installers of this and other panel processes (gateway start,
// restart, offline installation, tooling) that would otherwise share the same folders.
#include <filesystem>

namespace kestrun {

class InstallLock {
public:
    // Waits for the lock on `file` (created 0600 when missing, never through a link).
    // When the file cannot be opened the object holds nothing and the caller goes on.
    explicit InstallLock(const std::filesystem::path& file);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace kestrun
