#pragma once
// The C library's own texts (strerror, and the std::error_code messages made from it) stay
// untranslated, whatever locale the process is given: they end up inside the panel's
// English sentences and logs ("Failed to read file: No such file or directory"), where a
// German or a Turkish half sentence, or one garbled by a legacy charset, helps nobody.
// The window's toolkit keeps its own translations; only the C library's catalogue is left out.

namespace kestrun::platform {

// Called once at the start of the process, before any thread: from then on the C
// library's messages are its original English ones. On Windows the C runtime's texts are
// not translated and this does nothing.
void keep_system_messages_untranslated();

}  // namespace kestrun::platform
