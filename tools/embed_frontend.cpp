// Build-time tool: packs the built web interface (dist/) into a C++ source file.
// Every file is stored Brotli-compressed with its path and MIME type, sorted by path for
// lookup; the SHA-256 hashes of index.html's inline scripts are kept for the page's
// content-security policy.
//
//   embed_frontend <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string mime_for(const fs::path& p) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;  // ASCII, whatever the locale
    });
    for (const auto& [e, m] : table)
        if (ext == e) return m;
    return "application/octet-stream";
}

std::string brotli(const std::string& in) {
    size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = in.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "brotli compression failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Inline <script> elements (no src attribute) of the page.
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> hashes;
    static const std::regex script(R"(<script([^>]*)>([\s\S]*?)</script>)", std::regex::icase);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
        std::string attributes = (*it)[1];
        std::string body = (*it)[2];
        if (attributes.find("src=") != std::string::npos || body.empty()) continue;
        hashes.push_back("'sha256-" + sha256_base64(body) + "'");
    }
    return hashes;
}

std::string c_string(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 4 + 64);
    out += '"';
    size_t column = 0;
    for (unsigned char c : bytes) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
        if (++column == 40) {
            out += "\"\n\"";
            column = 0;
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_frontend <dist folder> <output .cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    if (!fs::exists(root / "index.html")) {
        std::cerr << "embed_frontend: " << (root / "index.html").string() << " is missing; build the interface first\n";
        return 1;
    }
    struct Entry {
        std::string path, mime, compressed;
        size_t original_size;
    };
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        std::string rel = "/" + fs::relative(item.path(), root).generic_string();
        std::string content = read_all(item.path());
        entries.push_back({rel, mime_for(item.path()), brotli(content), content.size()});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    auto hashes = inline_script_hashes(read_all(root / "index.html"));

    std::ostringstream out;
    out << "// Generated by tools/embed_frontend from the built interface. Do not edit.\n"
        << "#include \"host/frontend.h\"\n\nnamespace kestrun::host {\nnamespace {\n\n";
    for (size_t i = 0; i < entries.size(); ++i)
        out << "constexpr char kData" << i << "[] =\n" << c_string(entries[i].compressed) << ";\n\n";
    out << "constexpr EmbeddedFile kFiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        out << "    {" << quoted(entries[i].path) << ", " << quoted(entries[i].mime) << ", {kData" << i << ", "
            << entries[i].compressed.size() << "}, " << entries[i].original_size << "},\n";
    out << "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << quoted(h) << ",\n";
    if (hashes.empty()) out << "    \"\",\n";
    out << "};\n\n}  // namespace\n\nconst EmbeddedFrontend& embedded_frontend() {\n"
        << "    static const EmbeddedFrontend frontend{std::span(kFiles), std::span(kScriptHashes).first("
        << hashes.size() << ")};\n    return frontend;\n}\n\n}  // namespace kestrun::host\n";

    const fs::path target = argv[2];
    std::string text = out.str();
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << text;
    return 0;
}
