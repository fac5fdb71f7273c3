/*
 * Turns durations, HTTP status codes, strings and byte counts into short display texts. The
 * functions keep no state and each returns a new string, so calls can come in any order. Durations
 * take the longest path: the time since a start point becomes a nanosecond count, the count is
 * split into a whole part and a remainder of the chosen unit, and a helper joins the two without
 * rounding.
 */
#include "base/text_format.h"

#include <fmt/format.h>

namespace kestrun {

namespace {

// "whole.fraction" with the fraction's trailing zeros (and a bare point) dropped.
std::string decimal(uint64_t whole, uint64_t fraction, int fraction_digits) {
    // Without this early return a zero fraction would lose all its digits below and leave a bare
    // point, such as "3.".
    if (fraction == 0) return fmt::format("{}", whole);
    // Zero padding to the unit's width keeps the leading zeros that carry the value: 1'050'000 ns
    // arrives as whole 1 and fraction 50'000, is padded to "050000", trimmed to "05" and shown as
    // "1.05ms".
    auto digits = fmt::format("{:0{}}", fraction, fraction_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}", whole, digits);
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    // A negative duration counts as zero; cast directly, it would wrap to a huge unsigned number.
    const uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
    // Units are tried from the largest down, and the last argument must match the number of zeros
    // in the divisor. 3'250'000'000 ns splits into 3 and 250'000'000, giving "3.25s"; 999'999'999
    // ns stays below the limit and gives "999.999999ms".
    if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 9) + "s";
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6) + "ms";
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3) + "µs";
    return fmt::format("{}ns", ns);
}

// The steady clock does not jump when the system time is set, so the difference stays meaningful.
std::string elapsed_since(std::chrono::steady_clock::time_point start) {
    return format_elapsed(std::chrono::steady_clock::now() - start);
}

bool is_http_success(long status) { return status >= 200 && status <= 299; }

std::string http_status_text(long status) {
    const char* phrase = nullptr;
    // A code without a case, such as 306, leaves the phrase null, and the fallback is chosen when
    // the text is put together.
    switch (status) {
        case 100: phrase = "Continue"; break;
        case 101: phrase = "Switching Protocols"; break;
        case 102: phrase = "Processing"; break;
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 203: phrase = "Non Authoritative Information"; break;
        case 204: phrase = "No Content"; break;
        case 205: phrase = "Reset Content"; break;
        case 206: phrase = "Partial Content"; break;
        case 207: phrase = "Multi-Status"; break;
        case 208: phrase = "Already Reported"; break;
        case 226: phrase = "IM Used"; break;
        case 300: phrase = "Multiple Choices"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 303: phrase = "See Other"; break;
        case 304: phrase = "Not Modified"; break;
        case 305: phrase = "Use Proxy"; break;
        case 307: phrase = "Temporary Redirect"; break;
        case 308: phrase = "Permanent Redirect"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 402: phrase = "Payment Required"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 406: phrase = "Not Acceptable"; break;
        case 407: phrase = "Proxy Authentication Required"; break;
        case 408: phrase = "Request Timeout"; break;
        case 409: phrase = "Conflict"; break;
        case 410: phrase = "Gone"; break;
        case 411: phrase = "Length Required"; break;
        case 412: phrase = "Precondition Failed"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 414: phrase = "URI Too Long"; break;
        case 415: phrase = "Unsupported Media Type"; break;
        case 416: phrase = "Range Not Satisfiable"; break;
        case 417: phrase = "Expectation Failed"; break;
        case 418: phrase = "I'm a teapot"; break;
        case 421: phrase = "Misdirected Request"; break;
        case 422: phrase = "Unprocessable Entity"; break;
        case 423: phrase = "Locked"; break;
        case 424: phrase = "Failed Dependency"; break;
        case 426: phrase = "Upgrade Required"; break;
        case 428: phrase = "Precondition Required"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 431: phrase = "Request Header Fields Too Large"; break;
        case 451: phrase = "Unavailable For Legal Reasons"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 501: phrase = "Not Implemented"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        case 505: phrase = "HTTP Version Not Supported"; break;
        case 506: phrase = "Variant Also Negotiates"; break;
        case 507: phrase = "Insufficient Storage"; break;
        case 508: phrase = "Loop Detected"; break;
        case 510: phrase = "Not Extended"; break;
        case 511: phrase = "Network Authentication Required"; break;
        default: break;
    }
    return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Plain char may be signed, which would make the bytes of a multi-byte UTF-8 character
        // negative and so below 0x20. As unsigned values they are 0x80 or more and are copied
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out + "\"";
}

std::string size_text(uint64_t bytes) {
    // Zero divides evenly by everything, so it is excluded here and ends as "0 bytes". MiB must be
    // tried before KiB, since a multiple of the first is also one of the second: 33'554'432 gives
    // "32 MiB", 1'572'864 gives "1536 KiB" and 1'536 gives "1536 bytes".
    if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

}  // namespace kestrun
