/*
 * Bounds the JSON text of event payloads by kLongestEventBytes.
 */
#include "shell/events.h"

#include "base/json_text.h"

namespace kestrun {

std::optional<std::string> event_data(const ordered_json& payload) {
    return compact_json_text_within(payload, kLongestEventBytes);
}

}  // namespace kestrun
