#pragma once
// The Base64 text of an attachment the interface sends.
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace kestrun::workspace {

// Decodes an attachment's Base64 text (base/base64.h). White space, Unicode's included,
// is trimmed at both ends; inside the text none is allowed.
Result<std::string> decode_attachment(std::string_view text);

}  // namespace kestrun::workspace
