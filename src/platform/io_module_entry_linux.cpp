// The io module's entry point (io_module_table.h); built into "kestrun-io.so" only, with
// the io parts themselves and the libraries they link.
#include "platform/autostart_linux.h"
#include "platform/desktop.h"
#include "platform/io_module_table.h"
#include "platform/text.h"

// C linkage keeps the name unmangled, so that the panel can look it up as a symbol. The caller
// owns the table, and this fills it in.
extern "C" __attribute__((visibility("default"))) bool kestrun_io_module_open(int version,
                                                                              kestrun::platform::IoModule* module) {
    namespace platform = kestrun::platform;
    // Checked before the first write: a caller built with another table layout would have its
    // memory filled at the wrong places.
    if (version != platform::kIoModuleVersion) return false;
    // In this module these names are the real parts; in the panel the same names are forwarders
    // that call through this table.
    module->http_stream = platform::http_stream;
    module->resolve_url = platform::resolve_url;
    module->url_host = platform::url_host;
    module->open_with_default_handler = platform::open_with_default_handler;
    module->autostart_text_enabled = platform::autostart_text_enabled;
    module->keyring_connect = platform::keyring_connect;
    module->keyring_disconnect = platform::keyring_disconnect;
    module->keyring_lookup = platform::keyring_lookup;
    module->keyring_store = platform::keyring_store;
    module->keyring_clear = platform::keyring_clear;
    module->is_unicode_letter_or_digit = platform::is_unicode_letter_or_digit;
    module->is_unicode_white_space = platform::is_unicode_white_space;
    module->to_lower = platform::to_lower;
    module->code_page_to_utf8 = platform::code_page_to_utf8;
    module->host_time_zone = platform::host_time_zone;
// Each entry of the list expands to one assignment from the global function of that name; the
// other macro arguments go unused here.
#define KESTRUN_CRYPTO_FUNCTION(ret, name, params, args, missing) module->name = ::name;
#include "platform/crypto_functions_linux.inc"
#undef KESTRUN_CRYPTO_FUNCTION
#define KESTRUN_ARCHIVE_FUNCTION(ret, name, params, args, missing) module->name = ::name;
#include "platform/archive_functions_linux.inc"
#undef KESTRUN_ARCHIVE_FUNCTION
    module->archive_set_error = ::archive_set_error;
    return true;
}
