/*
 * Decodes attachment text by trimming both ends, then passes on the shared decoder's bytes or
 * error unchanged.
 */
#include "workspace/attachments.h"

#include "base/base64.h"
#include "platform/text.h"

namespace kestrun::workspace {

Result<std::string> decode_attachment(std::string_view text) {
    return decode_base64(platform::trim_white_space(text));
}

}  // namespace kestrun::workspace
