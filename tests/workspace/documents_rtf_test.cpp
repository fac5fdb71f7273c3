// RTF documents as common writers save them (WordPad, Word, LibreOffice), read through the
// whole command: the text is the document's, as UTF-8, and nothing else, whatever the
// user's locale, with no program on the search path and nothing installed.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "workspace/doc_fixture.h"
#include "workspace/documents/extract_document.h"
#include "workspace/documents/rtf_text.h"

namespace kestrun::workspace {
namespace {

// One document and the text it must give. `rtf` holds raw RTF source, while `text` is the exact
// UTF-8 expected, line ends included; `what` only labels failures.
struct RtfCase {
    const char* what;
    std::string rtf;
    std::string text;
};

const RtfCase kWrittenDocuments[] = {
    {"WordPad, Western European",
     "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}}\r\n"
     "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n"
     "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 Caf\\'e9 na\\'efve cr\\'e8me br\\'fbl\\'e9e \\'80 5\\par\r\n"
     "}\r\n",
     "Caf\u00e9 na\u00efve cr\u00e8me br\u00fbl\u00e9e \u20ac 5\n"},
    {"WordPad, Russian system",
     "{\\rtf1\\ansi\\ansicpg1251\\deff0\\nouicompat\\deflang1049{\\fonttbl{\\f0\\fnil\\fcharset204 Calibri;}}\r\n"
     "\\viewkind4\\uc1\\pard\\f0\\fs22\\lang1049 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2, \\'ec\\'e8\\'f0!\\par\r\n}",
     "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440!\n"},
    {"WordPad, Russian in a Cyrillic font on a Western system",
     "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}{\\f1\\fnil\\fcharset204 Calibri;}}"
     "\\pard\\f0 Hello, \\f1\\lang1049\\'ec\\'e8\\'f0\\f0\\lang1033 ! caf\\'e9\\par}",
     "Hello, \u043c\u0438\u0440! caf\u00e9\n"},
    {"Word, Japanese in Shift-JIS pairs, second bytes escaped or plain",
     "{\\rtf1\\adeflang1025\\ansi\\ansicpg932\\uc2\\adeff0\\deff0\\stshfdbch13\\deflang1033\\deflangfe1041"
     "{\\fonttbl{\\f0\\fbidi \\froman\\fcharset0\\fprq2{\\*\\panose 02020603050405020304}Times New Roman;}"
     "{\\f13\\fbidi \\fnil\\fcharset128\\fprq2{\\*\\panose 02020609040205080304}\\'82l\\'82r \\'96\\'be\\'92\\'a9"
     "{\\*\\falt MS Mincho};}}"
     "{\\colortbl;\\red0\\green0\\blue0;}{\\*\\rsidtbl \\rsid1}{\\info{\\author Sato}{\\operator Sato}}\r\n"
     "\\pard\\plain \\ltrpar\\ql \\rtlch\\fcs1 \\af0 \\ltrch\\fcs0 \\loch\\af13\\hich\\af13\\dbch\\af13\\langnp1041 "
     "{\\rtlch\\fcs1 \\af0 \\ltrch\\fcs0 \\f13 \\'93\\'fa\\'96\\'7b\\'8c\\'ea\\'82\\'cc\\'83e\\'83L\\'83X\\'83g "
     "\\'95\\'5c\\'8e\\'a6}{\\f0 (v2)}\\par }",
     "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8 \u8868\u793a(v2)\n"},
    {"Word, Japanese as \\u characters with two-byte fallbacks",
     "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0{\\fonttbl{\\f0\\froman\\fcharset0 Times New Roman;}"
     "{\\f1\\fnil\\fcharset128 MS Mincho;}}\\pard\\f0 A {\\f1\\uc2\\u26085\\'93\\'fa\\u26412\\'96\\'7b}"
     " \\u233\\'e9t\\'e9\\par}",
     "A \u65e5\u672c \u00e9t\u00e9\n"},
    {"LibreOffice, Turkish as \\u characters",
     "{\\rtf1\\ansi\\deff4\\adeflang1025\r\n{\\fonttbl{\\f0\\froman\\fprq2\\fcharset0 Times New Roman;}"
     "{\\f4\\fswiss\\fprq2\\fcharset0 Liberation Sans;}}\r\n{\\*\\generator LibreOffice/7.4}"
     "{\\info{\\title Gizli}{\\creatim\\yr2024\\mo5\\dy2}}\r\n"
     "\\pard\\plain \\s0\\f4\\fs24 {\\rtlch \\ltrch\\loch \\u304\\'3fstanbul, \\u305\\'3f\\u287\\'3f\\u351\\'3f "
     "\\u304\\'49\\u305\\'69}\r\n\\par }",
     "\u0130stanbul, \u0131\u011f\u015f \u0130\u0131\n"},
    {"WordPad, Turkish system",
     "{\\rtf1\\ansi\\ansicpg1254\\deff0{\\fonttbl{\\f0\\fnil\\fcharset162 Calibri;}}"
     "\\pard\\f0 \\'ddstanbul \\'fd\\'f0\\'fe \\'dd\\'fd I i\\par}",
     "\u0130stanbul \u0131\u011f\u015f \u0130\u0131 I i\n"},
    {"a character beyond the first plane, as two halves",
     "{\\rtf1\\ansi\\uc1 smile \\u-10179?\\u-8704?!\\par}", "smile \U0001F600!\n"},
    {"fields, bookmarks, tabs, lines and named punctuation",
     "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\stylesheet{\\s0 Normal;}}"
     "\\pard {\\*\\bkmkstart intro}{\\*\\bkmkend intro}{\\field{\\*\\fldinst HYPERLINK \"https://example.com\"}"
     "{\\fldrslt the site}}\\tab x\\line\\ldblquote q\\rdblquote\\emdash a\\~b {\\header page head}"
     "\\par ### kept as written\\par\\{\\}\\\\}",
     "the site\tx\n\u201cq\u201d\u2014a\u00a0b \n### kept as written\n{}\\"},
};

// Runs the command in process, without the loopback panel, in the scratch environment of the base
// class.
class RtfDocuments : public testing::DocToolsEnv {
protected:
    // Sends the document as base64, with a name and MIME type that both say RTF. The system and
    // the road are fixed, so the result does not depend on the machine, and an attempted install
    // would go straight to `apt-get` without sudo. Check the result before reading it.
    Result<ordered_json> extract(const std::string& rtf) {
        ExtractOptions options;
        options.system = "linux";
        options.roads = {"linux", AptAccess::Direct};
        return extract_document_text(app, {testing::base64(rtf), "letter.rtf", "application/rtf"}, options);
    }
    // Must stay declared above `app`, which is initialised from it: members are built in the order
    // of declaration.
    std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
    App app{events};
};

// The search path holds no program at all: the reader needs none, so nothing is installed.
TEST_F(RtfDocuments, TextIsTheDocumentsOwnInEveryLocale) {
    // Linked only as a trap: an attempted install would show up in the recorded calls, which the
    // last line expects to be empty.
    link_fake("apt-get");
    // Empty when the variable was unset, so that the end of the test can tell unset from set to an
    // empty text.
    const auto saved = platform::env("LC_ALL");
    for (const char* locale : {"C", "tr_TR.UTF-8", "de_DE.UTF-8"}) {
        setenv("LC_ALL", locale, 1);
        // Setting the variable alone changes nothing in a running process; this call makes the C
        // library read it.
        std::setlocale(LC_ALL, "");
        for (const auto& c : kWrittenDocuments) {
            auto answer = extract(c.rtf);
            ASSERT_TRUE(answer) << locale << ", " << c.what << ": " << answer.error();
            EXPECT_EQ((*answer)["text"], c.text) << locale << ", " << c.what;
            // `chars` counts UTF-8 bytes, not characters: the smile row has 8 characters and a
            // line end, of which the emoji takes 4 bytes, so 12 in all.
            EXPECT_EQ((*answer)["chars"], c.text.size()) << c.what;
            // The answer names unrtf even though no such program is linked here: the name stands
            // for the kind of document, not for a program that ran.
            EXPECT_EQ((*answer)["tool_used"], "unrtf") << c.what;
            EXPECT_EQ((*answer)["auto_installed"], false) << c.what;
        }
    }
    // Environment and locale belong to the whole process, so both are put back for the tests that
    // follow.
    if (saved) setenv("LC_ALL", saved->c_str(), 1);
    else unsetenv("LC_ALL");
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(calls_of("apt-get").empty());
}

// Calls the reader directly, since the cap and the `cut` flag are its own parameter and result.
TEST(RtfReader, BinaryDataDeepNestingAndTheCap) {
    // `cap` limits the text in UTF-8 bytes, and `cut` says whether text was left out because of
    // it.
    struct Case {
        const char* what;
        std::string rtf;
        size_t cap;
        std::string text;
        bool cut;
    };
    // A reader that called itself for each group could run out of stack here. The last word stands
    // outside every group and must still be read, with its leading space.
    const std::string deep = std::string(100000, '{') + "\\ansi caf\\'e9" + std::string(100000, '}') + " end";
    // After `\bin6` and its one delimiting space, the six bytes `}{\x}b` are data, so the next
    // brace closes the picture and "c" is text again. With a cap of 4, "caf" fits but the two
    // bytes of "é" would make 5, so it is left out whole; likewise 日 takes 3 bytes and the next
    // character would make 6. A lone second half becomes U+FFFD and its fallback "?" is still
    // skipped.
    const Case cases[] = {
        {"binary data is skipped unread", "{\\rtf1 a {\\pict\\bin6 }{\\x}b}c}", 100, "a c", false},
        {"binary data in the text is skipped too", "{\\rtf1 a\\bin3 }{}b}", 100, "ab", false},
        {"a hundred thousand groups deep", deep, 100, "caf\u00e9 end", false},
        {"the cap keeps whole characters", "{\\rtf1\\ansi caf\\'e9s}", 4, "caf", true},
        {"a cut in a double-byte text", "{\\rtf1\\ansi\\ansicpg932 \\'93\\'fa\\'96\\'7b}", 4, "\u65e5", true},
        {"a broken escape and a lone second half", "{\\rtf1 a\\'zb\\u-8704?c}", 100, "azb\ufffdc", false},
        {"an unknown code page reads as Windows-1252", "{\\rtf1\\ansi\\ansicpg99999 caf\\'e9}", 100, "caf\u00e9", false},
    };
    for (const auto& c : cases) {
        const auto read = rtf_to_text(c.rtf, c.cap);
        EXPECT_EQ(read.text, c.text) << c.what;
        EXPECT_EQ(read.cut, c.cut) << c.what;
    }
}

}  // namespace
}  // namespace kestrun::workspace
