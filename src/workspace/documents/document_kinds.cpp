/*
 * Picks the tool for a document by walking a fixed table, and turns XML into plain text in one
 * pass. The two jobs share no state. document_kind lower-cases the file name's extension, compares
 * it and the MIME text with the rows in order, and returns the tool together with the extension
 * its temporary file gets. xml_to_text decodes one character at a time and copies what stands
 * outside the tags.
 */
#include "workspace/documents/document_kinds.h"

#include <array>
#include <vector>

#include "platform/text.h"

namespace kestrun::workspace {

namespace {

struct KindRow {
    std::vector<std::string_view> mime_types;
    std::vector<std::string_view> extensions;
    // The key run_extraction_tool compares, so the spelling must agree there and in
    // temp_extension.
    std::string_view tool;
};

// First matching row wins.
const std::array<KindRow, 6>& kind_rows() {
    static const std::array<KindRow, 6> rows = {{
        {{"application/pdf"}, {"pdf"}, "pdftotext"},
        {{"application/msword"}, {"doc"}, "catdoc"},
        {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document"}, {"docx"}, "unzip_docx"},
        {{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.ms-excel"},
         {"xlsx", "xls"},
         "ssconvert"},
        {{"application/rtf"}, {"rtf"}, "unrtf"},
        {{"application/vnd.openxmlformats-officedocument.presentationml.presentation"}, {"pptx"}, "unzip_pptx"},
    }};
    return rows;
}

// Only ssconvert serves two formats, so only there does the file's own extension count: "xls"
// stays, while an Excel MIME type with a file named "report" gives "xlsx". A new tool needs its
// own branch, or it falls through to "pptx".
std::string temp_extension(std::string_view tool, const std::string& extension) {
    if (tool == "pdftotext") return "pdf";
    if (tool == "catdoc") return "doc";
    if (tool == "unzip_docx") return "docx";
    if (tool == "ssconvert") return extension == "xls" ? "xls" : "xlsx";
    if (tool == "unrtf") return "rtf";
    return "pptx";
}

// The next code point of valid UTF-8 at `i`, moving `i` past it; a stray byte counts as
// itself.
char32_t lenient_code_point(std::string_view text, size_t& i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A sequence running past the end is taken one byte at a time, so the loop below never reads
    // outside the text.
    if (i + length > text.size()) {
        ++i;
        return lead;
    }
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return c;
}

}  // namespace

std::string document_extension(std::string_view filename) {
    const auto dot = filename.rfind('.');
    return platform::to_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
}

std::optional<DocumentKind> document_kind(std::string_view mime_type, std::string_view filename) {
    const auto extension = document_extension(filename);
    for (const auto& row : kind_rows()) {
        bool matches = false;
        for (auto mime : row.mime_types) matches = matches || mime == mime_type;
        for (auto ext : row.extensions) matches = matches || ext == extension;
        // Either match is enough, so row order settles a conflict: a Word MIME type with
        // "scan.pdf" gives pdftotext, since the PDF row comes first.
        if (matches) return DocumentKind{std::string(row.tool), temp_extension(row.tool, extension)};
    }
    return std::nullopt;
}

std::string xml_to_text(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());  // one block, however large the document
    bool inside_tag = false;
    bool last_was_blank = false;
    for (size_t i = 0; i < xml.size();) {
        // Kept so that the original bytes are copied, not the decoded value encoded again.
        const size_t start = i;
        const char32_t c = lenient_code_point(xml, i);
        if (c == U'<') {
            inside_tag = true;
            // "<p>Hi</p><p>you</p>" gives "Hi you": the first tag adds nothing to empty output,
            // and the two tags in the middle share one blank.
            if (!out.empty() && !last_was_blank) {
                out.push_back(' ');
                last_was_blank = true;
            }
        } else if (c == U'>') {
            inside_tag = false;
        } else if (inside_tag) {
            continue;
        } else if (platform::is_unicode_white_space(c)) {
            if (!last_was_blank) {
                out.push_back(' ');
                last_was_blank = true;
            }
        } else {
            out.append(xml.substr(start, i - start));
            last_was_blank = false;
        }
    }
    // White space is down to single blanks here, so trimming drops at most one at each end
    // (in place: the text may be the cap's size).
    if (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

}  // namespace kestrun::workspace
