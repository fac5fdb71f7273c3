// libarchive's functions as the panel module's code calls them, each forwarded to the io
// module's libarchive (io_module_table.h). Hidden: they serve this module's own calls and
// never stand in for libarchive in another object. While the module cannot be opened each
// answers what libarchive answers when it fails (archive_functions_linux.inc).
#include <cstdarg>
#include <cstdio>

#include "platform/io_module_table.h"

#pragma GCC visibility push(hidden)

namespace {

using kestrun::platform::io_module;
using kestrun::platform::io_module_failure_text;

}  // namespace

#define KESTRUN_ARCHIVE_FUNCTION KESTRUN_IO_FORWARDER
#include "platform/archive_functions_linux.inc"
#undef KESTRUN_ARCHIVE_FUNCTION

// The message is formatted here and handed over whole: a list of values cannot be passed on.
extern "C" void archive_set_error(struct archive* a, int error, const char* format, ...) {
    auto io = io_module();
    if (!io) return;
    char text[1024];
    va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    (*io)->archive_set_error(a, error, "%s", text);
}

#pragma GCC visibility pop
