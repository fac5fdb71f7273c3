/*
 * Satisfies the header's declaration with an empty body, touching no state.
 */
#include "platform/system_messages.h"

namespace kestrun::platform {

void keep_system_messages_untranslated() {}

}  // namespace kestrun::platform
