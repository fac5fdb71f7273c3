// Names from outside made into one file name: separators and ".." replaced, invisible and
// bidirectional characters dropped, and the name shortened to the file system's limit at a
// character boundary with its extension and clash tag kept.
#include <gtest/gtest.h>

#include <string>

#include "platform/file_names.h"
#include "platform/text.h"

namespace kestrun::platform {
namespace {

using namespace std::string_literals;

std::string times(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(FileNameFromOutside, ReplacesStepsDropsInvisiblesAndFitsTheLimit) {
    const std::string cjk = "\xe4\xb8\xad";        // 中, 3 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // 😀, 4 bytes
    struct Case {
        std::string name;
        std::string tag;
        std::string expected;
    };
    const Case cases[] = {
        // Separators, NUL and "..".
        {"photo.jpg", "", "photo.jpg"},
        {"../../evil.txt", "", "____evil.txt"},
        {"..\\..\\evil.txt", "", "____evil.txt"},
        {"a\0b.txt"s, "", "a_b.txt"},
        {"a..b", "", "a_b"},
        {"...", "", "_."},
        {"....", "", "__"},
        {"/etc/passwd", "", "_etc_passwd"},
        {"\xe7\x85\xa7\xe7\x89\x87.png", "", "\xe7\x85\xa7\xe7\x89\x87.png"},
        // Control characters and bidirectional overrides and isolates are dropped, before
        // the ".." rule looks at what is left.
        {"a\tb\x1b[1m\r\n.txt", "", "ab[1m.txt"},
        {"x\x7f\xc2\x85y", "", "xy"},                                        // DEL, NEL
        {"invoice\xe2\x80\xae" "fdp.exe", "", "invoicefdp.exe"},             // U+202E
        {"\xe2\x80\xaa\xe2\x81\xa6" "a\xe2\x81\xa9.txt", "", "a.txt"},       // U+202A, U+2066, U+2069
        {"\xe2\x80\x8fkeep\xe2\x80\x8e", "", "\xe2\x80\x8fkeep\xe2\x80\x8e"},  // marks (U+200F, U+200E) stay
        {".\x01.", "", "_"},
        {"\xe2\x80\xae\x01\x02", "", ""},
        // The tag goes before a sane extension.
        {"photo.jpg", "-1", "photo-1.jpg"},
        {"noext", "-2", "noext-2"},
        {".jpg", "-1", ".jpg-1"},
        {"a.tar.gz", "-1", "a.tar-1.gz"},
        {"x." + times("e", 20), "-1", "x." + times("e", 20) + "-1"},
        // Too long: the stem loses its end, between two characters.
        {times("a", 300) + ".jpg", "", times("a", 251) + ".jpg"},
        {times("a", 300) + ".jpg", "-10", times("a", 248) + "-10.jpg"},
        {times(cjk, 100) + ".pdf", "", times(cjk, 83) + ".pdf"},
        {"a" + times(emoji, 100) + ".png", "", "a" + times(emoji, 62) + ".png"},
        {times("b", 250) + "." + times("c", 10) + ".txt", "", times("b", 250) + ".txt"},
        {"." + times("x", 300), "", "." + times("x", 254)},
        {"x." + times("e", 300), "", "x." + times("e", 253)},
    };
    for (const auto& c : cases) {
        const std::string got = file_name_from_outside(c.name, c.tag);
        EXPECT_EQ(got, c.expected) << c.name.substr(0, 40) << " + " << c.tag;
        EXPECT_LE(got.size(), kMaxFileNameBytes);
        EXPECT_EQ(utf8_lossy(got), got) << "still valid UTF-8";
    }
}

}  // namespace
}  // namespace kestrun::platform
