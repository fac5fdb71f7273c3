#pragma once
// File names made from names that come from outside (an attachment's name from the phone,
// a task id from the page): one name in one folder, whatever was sent.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::platform {

// The longest name the panel gives a file, in bytes of UTF-8: the limit of the usual file
// systems (ext4, btrfs, xfs, tmpfs). Windows counts 255 UTF-16 units, which a name of 255
// UTF-8 bytes never passes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest extension, dot included, that a shortened name keeps.
inline constexpr std::size_t kMaxExtensionBytes = 16;

// `name` as one file name, in this order:
// 1. control characters (U+0001–U+001F, U+007F–U+009F) and the bidirectional embeddings,
//    overrides and isolates (U+202A–U+202E, U+2066–U+2069) are dropped;
// 2. "/", "\" and NUL become "_"; then each ".." becomes "_", from the left without
//    overlap ("a..b" gives "a_b", "..." gives "_.", "../x" gives "__x");
// 3. `tag` (a clash count such as "-1", or nothing) goes before the extension, and a name
//    longer than kMaxFileNameBytes loses the end of its stem, cut between two characters.
// The extension is the text from the last dot on, when that dot is not the first byte and
// the extension holds 2 to kMaxExtensionBytes bytes; else the whole name is the stem.
// A name with nothing left is empty: callers put their own text before it (the
// attachment's time stamp, "task-").
std::string file_name_from_outside(std::string_view name, std::string_view tag = {});

}  // namespace kestrun::platform
