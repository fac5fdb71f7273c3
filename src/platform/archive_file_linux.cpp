#include "platform/archive_handles.h"

#include <archive.h>
#include <clocale>
#include <locale.h>

namespace kestrun::platform {

int archive_read_open_path(struct archive* reader, const std::filesystem::path& path, std::size_t block_size) {
    return archive_read_open_filename(reader, path.c_str(), block_size);
}

namespace {

locale_t utf8_locale() {
    // C.UTF-8 is built into the C library (glibc 2.35 on); made once, never freed.
    static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t{});
    return utf8;
}

}  // namespace

ArchiveNamesUtf8::ArchiveNamesUtf8() {
    if (auto utf8 = utf8_locale(); utf8 != locale_t{}) previous_ = uselocale(utf8);
}

ArchiveNamesUtf8::~ArchiveNamesUtf8() {
    if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace kestrun::platform
