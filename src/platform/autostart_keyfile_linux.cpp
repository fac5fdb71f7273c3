// An autostart entry's keys read as the desktops read them, by GLib's key-file parser.
#include <glib.h>

#include "platform/autostart_linux.h"

namespace kestrun::platform {

bool autostart_text_enabled(const std::string& text) {
    constexpr const char* kGroup = "Desktop Entry";
    GKeyFile* file = g_key_file_new();
    bool enabled = g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr) &&
                   g_key_file_has_group(file, kGroup);
    // A key that is absent or not a boolean leaves the entry as it is, as desktops read it.
    const auto flag = [&](const char* key, bool otherwise) {
        GError* error = nullptr;
        const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
        if (error != nullptr) {
            g_error_free(error);
            return otherwise;
        }
        return value != FALSE;
    };
    if (enabled) enabled = !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
    g_key_file_free(file);
    return enabled;
}

}  // namespace kestrun::platform
