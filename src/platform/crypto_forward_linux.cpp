// OpenSSL's functions as the panel module's code calls them (SHA-256, the cipher), each
// forwarded to the io module's libcrypto (io_module_table.h), as archive_forward_linux.cpp
// does for libarchive. Hidden: they serve this module's own calls only.
#include <cstring>
#include <string.h>

#include "platform/io_module_table.h"

#pragma GCC visibility push(hidden)

namespace {

using kestrun::platform::io_module_failure_text;

// ERR_error_string_n's answer while the module cannot be opened: the loader's message.
void copy_failure_text(char* buffer, size_t size) {
    if (size == 0) return;
    std::strncpy(buffer, io_module_failure_text(), size - 1);
    buffer[size - 1] = '\0';
}

}  // namespace

#define KESTRUN_CRYPTO_FUNCTION KESTRUN_IO_FORWARDER
#include "platform/crypto_functions_linux.inc"
#undef KESTRUN_CRYPTO_FUNCTION

#pragma GCC visibility pop
