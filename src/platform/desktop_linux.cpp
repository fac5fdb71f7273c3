/*
 * Refuses a URL holding a control character, then lets GIO launch the default handler for it.
 * GIO's error text is copied into a string before the error is freed.
 */
#include "platform/desktop.h"

#include <gio/gio.h>

namespace kestrun::platform {

Status open_with_default_handler(const std::string& url) {
    for (char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("Blocked URL: control characters are not allowed");
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string text = error != nullptr ? error->message : "Failed to open URL";
    if (error != nullptr) g_error_free(error);
    return fail(text);
}

}  // namespace kestrun::platform
