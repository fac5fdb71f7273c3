#pragma once
// The text of an RTF document, read here rather than by an outside program: what the
// document says, as UTF-8, whatever its code pages, and nothing else (no font names, no
// header of a tool).
//
// The reader follows the control words as common writers (WordPad, Word, LibreOffice) use
// them:
// - `\'hh` bytes and 8-bit characters are text in the code page in force: the font's
//   (`\fcharsetN`, or `\cpgN` of the font table), else the document's (`\ansicpgN`; `\ansi`
//   1252, `\mac` 10000, `\pc` 437, `\pca` 850; Windows-1252 when none is named). Bytes in a
//   row are converted together, so a double-byte character (Shift-JIS, GBK...) is whole
//   even when its second byte is written as a plain character. A code page the system
//   cannot convert is read as the document's, and that as Windows-1252.
// - `\uN` is the character N (negative N counts from 65536; two halves of a surrogate pair
//   make one character); the `\ucN` characters of fallback after it are skipped.
// - The tables and destinations that hold no text of the document (fonts, colours, styles,
//   information, pictures, field instructions, page headers and footers, and every group
//   starting with `\*`) are skipped; `\binN` data is skipped unread.
// - `\par`, `\line`, `\row`, `\sect` and `\page` end a line; `\tab` and `\cell` are tabs;
//   the named punctuation (`\emdash`, `\lquote`, `\bullet`...) is its character.
//
// One pass over the document, without recursion: time is linear in its size, nesting
// costs nothing past a fixed depth, and the text stops at `max_bytes` (on a whole character).
#include <cstddef>
#include <string_view>

#include "workspace/documents/extraction_tools.h"

namespace kestrun::workspace {

// The document's text; `cut` when it is longer than `max_bytes` and only its start is here.
ToolText rtf_to_text(std::string_view rtf, size_t max_bytes);

}  // namespace kestrun::workspace
