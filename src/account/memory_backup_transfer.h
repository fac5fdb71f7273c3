#pragma once
// Moving the encrypted memory archive between this machine and the service's memory
// endpoints ("{apiBase}/memory/upload", "{apiBase}/memory/download/{id}").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::account {

// The base address must be the service origin (scheme "https://" and the host of the
// setting SERVICE_BASE_URL) or http on localhost/127.0.0.1 with a port, each followed by
// the end or "/"; compared lower-cased. "Invalid API base URL: {apiBase}" otherwise.
Status check_api_base(std::string_view api_base);
Status check_api_base(std::string_view api_base, std::string_view service_endpoint);

// Backup ids go into a URL path: letters, digits, "-" and "_" only.
Status check_backup_id(std::string_view backup_id);

// Sends the file written by the collection and answers the service's "cid". The file is
// removed only once the service has stored it; a failed upload leaves it for a retry.
Result<std::string> upload_memory_backup(const std::string& encrypted_path, const std::string& api_base,
                                         const std::string& token);

struct DownloadLimits {
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // the whole exchange
    uint64_t max_bytes = 0;                                        // 0: the setting's value
};

// Fetches a stored backup's bytes (checks the base address and the id first).
Result<std::string> download_memory_backup(const std::string& backup_id, const std::string& api_base,
                                           const std::string& token, const DownloadLimits& limits = {});

}  // namespace kestrun::account
