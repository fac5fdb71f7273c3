#pragma once
// Which tool reads a document, chosen from its MIME type and its file name's extension,
// and the markup stripping of the Office Open XML road.
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::workspace {

struct DocumentKind {
    std::string tool;      // "pdftotext", "catdoc", "unzip_docx", "ssconvert", "unrtf", "unzip_pptx"
    std::string temp_ext;  // the temporary file's extension
};

// The text after the last "." of the name, Unicode lower-cased; a name without a "." is its
// own extension.
std::string document_extension(std::string_view filename);

// The first row whose MIME text equals `mime_type` exactly or whose extension equals the
// file name's; nothing for an unsupported document.
std::optional<DocumentKind> document_kind(std::string_view mime_type, std::string_view filename);

// Drops markup: each tag becomes one blank, runs of Unicode white space one blank, and
// the ends are trimmed. Character references stay as written.
std::string xml_to_text(std::string_view xml);

}  // namespace kestrun::workspace
