// The pure parts of document extraction: which tool a document goes to and markup
// stripping.
#include <gtest/gtest.h>

#include "workspace/documents/document_kinds.h"
#include "workspace/documents/extraction_tools.h"

namespace kestrun::workspace {
namespace {

TEST(DocumentKinds, FirstMatchingRowByExactMimeOrLowerCasedExtension) {
    struct Case {
        std::string mime;
        std::string filename;
        std::optional<std::string> tool;
        std::string temp_ext;
    };
    const std::string xlsx_mime = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    const Case cases[] = {
        {"application/octet-stream", "REPORT.PDF", "pdftotext", "pdf"},
        {"application/pdf", "letter.docx", "pdftotext", "pdf"},  // row 1 comes first
        {"application/PDF", "notes.txt", std::nullopt, ""},       // MIME texts are compared exactly
        {"application/octet-stream", "pdf", "pdftotext", "pdf"},  // a name without a dot is its extension
        {"application/msword", "x.bin", "catdoc", "doc"},
        {"", "a.DocX", "unzip_docx", "docx"},
        {xlsx_mime, "sheet.xls", "ssconvert", "xls"},
        {xlsx_mime, "sheet", "ssconvert", "xlsx"},
        {"application/vnd.ms-excel", "sheet.XLSX", "ssconvert", "xlsx"},
        {"application/rtf", "x", "unrtf", "rtf"},
        {"", "deck.pptx", "unzip_pptx", "pptx"},
        {"", "archive.tar.gz", std::nullopt, ""},
        {"", "ÉTÉ.PDF", "pdftotext", "pdf"},
    };
    for (const auto& c : cases) {
        auto kind = document_kind(c.mime, c.filename);
        ASSERT_EQ(kind.has_value(), c.tool.has_value()) << c.mime << " " << c.filename;
        if (!kind) continue;
        EXPECT_EQ(kind->tool, *c.tool) << c.filename;
        EXPECT_EQ(kind->temp_ext, c.temp_ext) << c.filename;
    }
    EXPECT_EQ(document_extension("Résumé.ÉTÉ"), "été");
    EXPECT_EQ(document_extension("NoDot"), "nodot");
    EXPECT_EQ(document_extension("trailing."), "");
}

TEST(XmlToText, StripsTagsAndFoldsWhiteSpace) {
    struct Case {
        std::string xml;
        std::string text;
    };
    const Case cases[] = {
        {"<w:t>Hel</w:t><w:t>lo</w:t>", "Hel lo"},  // each tag is a word break
        {"  <a>x</a>  ", "x"},
        {"a &amp; b &lt;c&gt;", "a &amp; b &lt;c&gt;"},  // references stay as written
        {"a > b", "a b"},                                 // a ">" outside a tag disappears
        {"one\t\n\r two", "one two"},
        {"a\u00a0\u00a0b\u3000c\u2028d", "a b c d"},  // Unicode white space
        {"<p attr=\"x > y\">t</p>", "y\"t"},            // a ">" in an attribute ends the tag
        {"中<b>文</b>", "中 文"},
        {"", ""},
        {"<only/><tags/>", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_to_text(c.xml), c.text) << c.xml;
}

TEST(ToolLimit, TimeOutTextsNameTheLimitInForce) {
    EXPECT_EQ(limit_text(std::chrono::seconds(30)), "30s");
    EXPECT_EQ(limit_text(std::chrono::milliseconds(250)), "0.25s");
}

}  // namespace
}  // namespace kestrun::workspace
