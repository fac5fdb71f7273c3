#pragma once
// The seam between the panel module and the io module (io_module.h): one entry point that
// fills a table of plain function pointers. Built on Linux only, where the io parts are a
// module of their own. The io module needs nothing of the panel module (both are linked
// with -z defs and export only their entry points); what crosses is the standard library's
// types, libarchive's handles and plain function pointers.
//
// The panel module's side calls through the table under the names the code has always
// called: http_stream, resolve_url and url_host; open_with_default_handler;
// autostart_text_enabled; the keyring calls behind CredentialEntry; the Unicode tables
// and the host's time zone (ICU); and libarchive's and OpenSSL's own functions
// (archive_functions_linux.inc, crypto_functions_linux.inc), defined there as hidden
// forwarders so that the call sites stay as they are and nothing interposes on the
// libraries themselves.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/http_client.h"
#include "platform/io_module.h"
#include "platform/keyring_linux.h"
#include "platform/time_zone.h"

namespace kestrun::platform {

// Raised whenever a declaration below changes; the panel refuses a module of another.
inline constexpr int kIoModuleVersion = 3;
inline constexpr std::string_view kIoModuleEntry = "kestrun_io_module_open";

struct IoModule {
    // http_client.h
    HttpResult<HttpStreamEnd> (*http_stream)(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                             std::stop_token stop) = nullptr;
    std::optional<std::string> (*resolve_url)(const std::string& base, const std::string& reference) = nullptr;
    std::optional<std::string> (*url_host)(const std::string& url) = nullptr;
    // desktop.h, autostart_linux.h
    Status (*open_with_default_handler)(const std::string& url) = nullptr;
    bool (*autostart_text_enabled)(const std::string& text) = nullptr;
    // keyring_linux.h
    Result<KeyringConnection*> (*keyring_connect)() = nullptr;
    void (*keyring_disconnect)(KeyringConnection* connection) = nullptr;
    Result<std::optional<std::string>> (*keyring_lookup)(KeyringConnection* connection, const std::string& service,
                                                         const std::string& user) = nullptr;
    Status (*keyring_store)(KeyringConnection* connection, const std::string& service, const std::string& user,
                            std::string_view secret) = nullptr;
    Result<bool> (*keyring_clear)(KeyringConnection* connection, const std::string& service,
                                  const std::string& user) = nullptr;
    // text.h and time_zone.h: ICU's tables
    bool (*is_unicode_letter_or_digit)(char32_t c) = nullptr;
    bool (*is_unicode_white_space)(char32_t c) = nullptr;
    std::string (*to_lower)(std::string_view text) = nullptr;
    std::optional<std::string> (*code_page_to_utf8)(std::string_view bytes, unsigned code_page) = nullptr;
    HostTimeZone (*host_time_zone)() = nullptr;
    // OpenSSL's libcrypto
#define KESTRUN_CRYPTO_FUNCTION(ret, name, params, args, missing) ret(*name) params = nullptr;
#include "platform/crypto_functions_linux.inc"
#undef KESTRUN_CRYPTO_FUNCTION
    // libarchive
#define KESTRUN_ARCHIVE_FUNCTION(ret, name, params, args, missing) ret(*name) params = nullptr;
#include "platform/archive_functions_linux.inc"
#undef KESTRUN_ARCHIVE_FUNCTION
    void (*archive_set_error)(struct archive* a, int error, const char* format, ...) = nullptr;
};

// A forwarder under a library's own name, for the lists above (archive_forward_linux.cpp,
// crypto_forward_linux.cpp): the io module's function of that name, or `missing` while the
// module cannot be opened.
#define KESTRUN_IO_FORWARDER(ret, name, params, args, missing) \
    extern "C" ret name params {                               \
        auto io = ::kestrun::platform::io_module();            \
        if (!io) return missing;                               \
        return (*io)->name args;                               \
    }

// The module's entry point: fills `module` and answers true, or false for another version.
using IoModuleOpen = bool (*)(int version, IoModule* module);

// The module, opened at the first call (never before; once for the process); the
// loader's message when it cannot be, written to stderr the first time.
Result<const IoModule*> io_module();

// The loader's message while the module cannot be opened, for answers that carry only a
// text (archive_error_string); empty while it can.
const char* io_module_failure_text();

}  // namespace kestrun::platform
