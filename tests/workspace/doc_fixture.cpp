/*
 * Swaps PATH for a scratch folder around each test and turns the text logs that the fakes leave
 * there into values a test can compare. The archive makers hand their entries to the raw archive
 * writer, while both PDF makers build numbered objects and leave offsets and cross-references to
 * pdf_file. FileServer and ChildSampler each own a thread that starts in the constructor and is
 * joined before the object goes, so what the thread shares with the test is atomic or fixed before
 * it starts.
 */
#include "workspace/doc_fixture.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/base64.h"
#include "platform/sha256.h"
#include "support/raw_archive.h"

namespace kestrun::testing {

void DocToolsEnv::SetUp() {
    // Comes first, as it fills in root, on which bin() and the log's path depend.
    ScratchEnv::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(bin());
    setenv("PATH", bin().c_str(), 1);
    setenv("FAKE_LOG", (root / "calls.log").c_str(), 1);
    setenv("FAKE_INSTALL_BIN", bin().c_str(), 1);
}

void DocToolsEnv::TearDown() {
    setenv("PATH", saved_path_.c_str(), 1);
    // Beyond the two names SetUp sets, these are settings a test may make for its fakes. Left set,
    // they would carry over into the next test of the same process, so a new setting belongs in
    // this list too.
    for (const char* name : {"FAKE_LOG", "FAKE_INSTALL_BIN", "FAKE_APT_EXIT", "FAKE_APT_STDERR", "FAKE_CHOCO_EXIT",
                             "FAKE_BREW_EXIT", "FAKE_TOOL_STDOUT", "FAKE_TOOL_STDERR", "FAKE_TOOL_EXIT",
                             "FAKE_TOOL_HANG_PIDS", "FAKE_TOOL_ENDLESS", "FAKE_TOOL_RUNS", "FAKE_TOOL_SLEEP",
                             "FAKE_TOOL_WAIT_FOR", "FAKE_TOOL_OUT_OF_MEMORY", "FAKE_QMD_VERSION_EXIT", "FAKE_QMD_COLLECTIONS",
                             "FAKE_BUN_NO_ENTRY", "FAKE_BUN_INSTALL_EXIT"}) {
        unsetenv(name);
    }
    ScratchEnv::TearDown();
}

fs::path DocToolsEnv::fakes() const { return fs::path(KESTRUN_TESTS_SOURCE_DIR) / "fakes" / "doc-tools"; }

void DocToolsEnv::link_real(std::initializer_list<const char*> names) {
    // The target is not checked, so a tool that is not installed leaves a dangling link; linking
    // the same name twice throws.
    for (const char* name : names) fs::create_symlink(fs::path("/usr/bin") / name, bin() / name);
}

void DocToolsEnv::link_fake(const std::string& fake, const std::string& as) {
    fs::create_symlink(fakes() / fake, bin() / (as.empty() ? fake : as));
}

std::vector<std::vector<std::string>> DocToolsEnv::calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(slurp(root / "calls.log"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words;
        size_t start = 0;
        while (true) {
            const auto tab = line.find('\t', start);
            // Empty arguments are kept: "tool", tab, tab, "x" gives {"tool", "", "x"}. For the
            // last word tab is npos, and substr cuts the oversized count down to the end of the
            // line.
            words.push_back(line.substr(start, tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        out.push_back(std::move(words));
    }
    return out;
}

std::vector<std::vector<std::string>> DocToolsEnv::calls_of(const std::string& program) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
        // front() is valid even for a blank log line, which calls() turns into one empty word.
        if (call.front() == program) out.push_back(call);
    }
    return out;
}

FileServer::FileServer(std::string path, std::string body) : path_(std::move(path)), body_(std::move(body)) {
    server_.set_tcp_nodelay(true);
    // Runs on the server's threads, hence the atomic counter. It captures this, so the object must
    // stay where it was built.
    server_.Get(path_, [this](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(body_, "application/octet-stream");
    });
    // Binding before the thread starts means the port is known, and url() complete, once the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The wait that follows lets the destructor's stop() find a running server to end; otherwise
    // its join() could wait on a loop that starts afterwards.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
}

FileServer::~FileServer() {
    // listen_after_bind returns only once the server is stopped, so joining first would never
    // finish.
    server_.stop();
    thread_.join();
}

std::string FileServer::url() const { return fmt::format("http://127.0.0.1:{}{}", port_, path_); }

namespace {

// How many live children named `program` this process has.
size_t children_running(const std::string& program) {
    const auto self = std::to_string(::getpid());
    size_t running = 0;
    std::error_code ec;
    // Processes come and go during the scan. One that ends before its stat is read gives an empty
    // text, which the check for parentheses skips.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = it->path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const auto stat = slurp(it->path() / "stat");
        // The first ( and the last ) enclose the name: "42 (a) b) S 7" gives the name "a) b", the
        // state S and the parent 7.
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        // The kernel cuts this name to 15 characters, so a longer `program` would never match. A
        // zombie has ended and is not counted.
        if (parent == self && state != "Z" && stat.substr(open + 1, close - open - 1) == program) ++running;
    }
    return running;
}

}  // namespace

ChildSampler::ChildSampler(std::string program) : program_(std::move(program)) {
    thread_ = std::thread([this] {
        while (!stopping_.load()) {
            const size_t running = children_running(program_);
            // A separate load and store is enough, as this thread is the only writer. A child that
            // lives and dies between two looks is missed, so the figure is a lower bound.
            if (running > most_.load()) most_ = running;
            ++samples_;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

ChildSampler::~ChildSampler() { stop(); }

void ChildSampler::stop() {
    stopping_ = true;
    // The destructor calls stop() again after a test has; joinable() makes the second call
    // harmless.
    if (thread_.joinable()) thread_.join();
}

ToolRuns read_tool_runs(const fs::path& runs) {
    ToolRuns counted;
    size_t running = 0;
    std::istringstream lines(slurp(runs));
    // Only the order of the lines counts, not the ids: start, start, end, start, end, end takes
    // `running` through 1, 2, 1, 2, 1, 0, giving most_at_once 2 and ended 3. Each end must follow
    // its start, as `running` is unsigned.
    for (std::string word, pid; lines >> word >> pid;) {
        if (word == "start") counted.most_at_once = std::max(counted.most_at_once, ++running);
        if (word == "end") {
            --running;
            ++counted.ended;
        }
    }
    return counted;
}

namespace {

std::string write_archive(const std::vector<std::pair<std::string, std::string>>& entries, RawFormat format) {
    std::vector<RawEntry> raw;
    for (const auto& [name, content] : entries) raw.push_back({name, content, RawKind::File, "", 0755});
    return raw_archive(format, raw);
}

}  // namespace

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    return write_archive(entries, RawFormat::Zip);
}

// The repeat count becomes whole blocks of 256: 1000 gives (1000 + 255) / 256 = 4 blocks, so 1024
// paragraphs, and 0 gives none. `paragraph` goes into the XML unescaped.
std::string make_docx_bomb(const std::string& paragraph, size_t repeat) {
    const std::string piece = "<w:p><w:r><w:t>" + paragraph + "</w:t></w:r></w:p>";
    std::string block;
    for (int i = 0; i < 256; ++i) block += piece;  // written a block at a time
    return raw_zip_repeating("word/document.xml", "<w:document><w:body>", block, (repeat + 255) / 256,
                             "</w:body></w:document>");
}

std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& entries) {
    return write_archive(entries, RawFormat::PaxTarGz);
}

namespace {

// A PDF of the objects given (numbered from 1, the first the catalog) and its cross-reference table.
std::string pdf_file(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Noted before the object is appended, as the table must point at its first byte: object 1
        // starts at 9, right after the header line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const auto xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    // A table entry must be exactly 20 bytes, so the blank before the line break counts. Offset 9
    // is written 0000000009.
    for (auto offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

}  // namespace

std::string make_pdf_text_bomb(size_t rows, size_t glyphs) {
    // 10-point letters with 20 points between them; each row 780/rows below the last.
    const std::string row = fmt::format("({}) Tj 0 -{:.4f} Td ", std::string(glyphs, 'a'), 780.0 / rows);
    std::string content = "BT /F1 10 Tf 20 Tc 1 790 Td ";
    content.reserve(content.size() + rows * row.size() + 2);
    for (size_t i = 0; i < rows; ++i) content += row;
    content += "ET";
    // The references rely on this order: 3 is the font, 4 the page, 5 its content. A Helvetica "a"
    // at 10 points is 5.56 wide, 25.56 with its spacing, so 26 per glyph keeps a whole row inside
    // the page.
    return pdf_file({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                     fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} 800] /Resources << /Font << /F1 3 "
                                 "0 R >> >> /Contents 5 0 R >>",
                                 glyphs * 26 + 10),
                     fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content)});
}

std::string make_pdf(const std::vector<std::string>& pages) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
    std::vector<std::string> objects;
    std::string kids;
    // Page i is object 4 + 2i and its content 5 + 2i: two pages give "4 0 R 6 0 R " with contents
    // 5 and 7. The loop below must push them in that order.
    for (size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (size_t i = 0; i < pages.size(); ++i) {
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
            "/Contents {} 0 R >>",
            5 + 2 * i));
        // The text goes into a PDF string as it is, so a backslash or an unpaired parenthesis in
        // it must come already escaped.
        const auto stream = fmt::format("BT /F1 18 Tf 72 700 Td ({}) Tj ET", pages[i]);
        objects.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", stream.size(), stream));
    }
    return pdf_file(objects);
}

std::string base64(std::string_view bytes) { return encode_base64(bytes); }

std::vector<std::string> progress_steps(const RecordingEmitter& events, std::string_view step) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events.events()) {
        if (name != "install-progress") continue;
        // An event of another step fails the test but is still listed.
        EXPECT_EQ(payload["step"], step);
        // A null error leaves a blank at the end: progress 100, message "Done", completed true
        // gives "100 Done true ".
        out.push_back(fmt::format("{} {} {} {}", payload["progress"].get<int>(), payload["message"].get<std::string>(),
                                  payload["completed"].get<bool>(),
                                  payload["error"].is_null() ? "" : payload["error"].get<std::string>()));
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    platform::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

}  // namespace kestrun::testing
