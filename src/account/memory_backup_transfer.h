#pragma once
// Moving the encrypted memory archive between this machine and the service's memory
// endpoints ("{apiBase}/memory/upload", "{apiBase}/memory/download/{id}").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "account/backup_crypto.h"
#include "base/outcome.h"

namespace kestrun::platform {
class File;
}

namespace kestrun::account {

// The base address must be the service origin (scheme "https://" and the host of the
// setting SERVICE_BASE_URL) or http on localhost/127.0.0.1 with a port, each followed by
// the end or "/"; compared lower-cased. "Invalid API base URL: {apiBase}" otherwise.
Status check_api_base(std::string_view api_base);
Status check_api_base(std::string_view api_base, std::string_view service_endpoint);

// Backup ids go into a URL path: letters, digits, "-" and "_" only.
Status check_backup_id(std::string_view backup_id);

// Sends the file written by the collection and answers the service's "cid". The file is
// read piece by piece as the connection takes it (`watch` is told each piece's size). It
// is removed only once the service has stored it; a failed upload leaves it for a retry.
Result<std::string> upload_memory_backup(const std::string& encrypted_path, const std::string& api_base,
                                         const std::string& token, StreamWatch* watch = nullptr);

struct BackupDownloadLimits {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // the whole exchange
    uint64_t max_bytes = 0;                                        // 0: the setting's value
};

// Fetches a stored backup's bytes into `out` as they arrive (checks the base address and
// the id first); answers how many were written. `watch` is told each piece's size.
Result<uint64_t> download_memory_backup(const std::string& backup_id, const std::string& api_base,
                                        const std::string& token, platform::File& out,
                                        const BackupDownloadLimits& limits = {}, StreamWatch* watch = nullptr);

}  // namespace kestrun::account
