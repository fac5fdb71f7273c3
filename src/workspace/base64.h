#pragma once
// Standard Base64 (RFC 4648 alphabet, "+" and "/") for the files the workspace hands to
// the interface and the attachments it receives.
#include <string>
#include <string_view>

#include "shell/outcome.h"

namespace kestrun::workspace {

// The bytes in standard Base64 with "=" padding and no line breaks.
std::string encode_base64(std::string_view bytes);

// Decodes an attachment's Base64 text. White space at both ends is trimmed; inside the
// text none is allowed. The text is read first with canonical padding (length a multiple
// of four, "=" where needed, spare low bits zero), then without any padding. The URL-safe
// alphabet ("-", "_") is refused by both. Error: "Base64 decode failed: {}" with the
// reason of the unpadded reading.
Result<std::string> decode_base64(std::string_view text);

}  // namespace kestrun::workspace
