#pragma once
// Standard Base64 (RFC 4648 alphabet, "+" and "/"): the files handed to the interface,
// the attachments it sends, stored sealed keys.
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun {

// The bytes in standard Base64 with "=" padding and no line breaks.
std::string encode_base64(std::string_view bytes);

// Decodes Base64 text; no white space is allowed (a caller that accepts it around the
// text trims it first). The text is read first with canonical padding (length a multiple
// of four, "=" where needed, spare low bits zero), then without any padding. The URL-safe
// alphabet ("-", "_") is refused by both. Error: "Base64 decode failed: {}" with the
// reason of the unpadded reading.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kestrun
