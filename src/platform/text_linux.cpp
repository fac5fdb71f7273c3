// The Unicode tables on Linux are ICU's (the code point walk is in text_code_point_linux.cpp,
// which needs none of its library).
#include "platform/text.h"

#include <fmt/format.h>

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace kestrun::platform {

bool is_unicode_letter_or_digit(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_unicode_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string to_lower(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// ICU's converter for a Windows code page: its "windows-N" table where it has one (those are
// Microsoft's own), else its "cp" and "ibm-" aliases (Windows' DOS code pages are IBM's), and
// the ISO 8859 pages Windows numbers 28591 to 28599.
Converter code_page_converter(unsigned code_page) {
    std::vector<std::string> names = {fmt::format("windows-{}", code_page), fmt::format("cp{}", code_page),
                                      fmt::format("ibm-{}", code_page)};
    if (code_page >= 28591 && code_page <= 28599) names.insert(names.begin(), fmt::format("ISO-8859-{}", code_page - 28590));
    for (const auto& name : names) {
        UErrorCode status = U_ZERO_ERROR;
        Converter converter(ucnv_open(name.c_str(), &status));
        if (U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING && converter) return converter;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> code_page_to_utf8(std::string_view bytes, unsigned code_page) {
    auto converter = code_page_converter(code_page);
    if (!converter) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(bytes.size());
    icu::UnicodeString unicode(bytes.data(), length, converter.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace kestrun::platform
