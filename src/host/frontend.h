#pragma once
// The web interface carried inside the executable: the built files, each stored
// Brotli-compressed, sorted by path, with their MIME types; and the hashes of the page's
// inline scripts for its content-security policy.
#include <span>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::host {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-abc.js"
    std::string_view mime;
    std::string_view compressed;
    size_t original_size;
};

struct EmbeddedFrontend {
    std::span<const EmbeddedFile> files;           // sorted by path
    std::span<const std::string_view> script_hashes;  // "'sha256-…'"
};

// The interface built into this executable (generated at build time).
const EmbeddedFrontend& embedded_frontend();

// The file a request path names: "/" and "" mean "/index.html"; a query or fragment is
// ignored. Null when there is none.
const EmbeddedFile* find_asset(const EmbeddedFrontend& frontend, std::string_view request_path);

// The file's original bytes.
Result<std::string> decompress(const EmbeddedFile& file);

}  // namespace kestrun::host
