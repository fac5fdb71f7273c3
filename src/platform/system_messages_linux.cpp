#include "platform/system_messages.h"

#include <libintl.h>

namespace kestrun::platform {

void keep_system_messages_untranslated() {
    // The C library looks its translations up in the "libc" message domain: bound to a
    // folder that holds no catalogue, every lookup answers the original text.
    ::bindtextdomain("libc", "/dev/null");
}

}  // namespace kestrun::platform
