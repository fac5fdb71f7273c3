#include "platform/archive_file.h"

#include <archive.h>

namespace kestrun::platform {

std::string archive_error_text(struct archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

}  // namespace kestrun::platform
