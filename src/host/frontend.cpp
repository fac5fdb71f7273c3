/*
 * Looks up a front-end file embedded in the program by its request path, and unpacks its Brotli
 * data into a string of the recorded size.
 */
#include "host/frontend.h"

#include <brotli/decode.h>

#include <algorithm>

namespace kestrun::host {

const EmbeddedFile* find_asset(const EmbeddedFrontend& frontend, std::string_view request_path) {
    // "/app.js?v=2" is looked up as "/app.js"; "?v=2" leaves nothing and so gives the index page.
    auto cut = request_path.find_first_of("?#");
    if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
    if (request_path.empty() || request_path == "/") request_path = "/index.html";
    // The binary search needs `files` sorted by path; the result points into that table.
    auto it = std::lower_bound(frontend.files.begin(), frontend.files.end(), request_path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == frontend.files.end() || it->path != request_path) return nullptr;
    return &*it;
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.original_size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written, so short output is
    // caught too.
    size_t size = out.size();
    auto status = BrotliDecoderDecompress(file.compressed.size(), reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                          &size, reinterpret_cast<uint8_t*>(out.data()));
    if (status != BROTLI_DECODER_RESULT_SUCCESS || size != file.original_size)
        return fail("embedded file " + std::string(file.path) + " is damaged");
    return out;
}

}  // namespace kestrun::host
