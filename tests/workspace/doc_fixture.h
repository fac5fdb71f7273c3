#pragma once
// What the document and search-tool tests share: a scratch home whose search path holds
// only the programs a test puts there (links to the real Debian tools, or the fakes of
// tests/fakes/doc-tools), a record of the fakes' argument vectors, and documents built in
// the test.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "shell/events.h"
#include "support/recording_emitter.h"
#include "support/test_env.h"

namespace kestrun::testing {

class DocToolsEnv : public ScratchEnv {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path bin() const { return root / "bin"; }
    fs::path fakes() const;
    // Puts the real program /usr/bin/<name> on the search path.
    void link_real(std::initializer_list<const char*> names);
    // Puts a fake of tests/fakes/doc-tools on the search path, under `as` when given.
    void link_fake(const std::string& fake, const std::string& as = {});
    // The fakes' calls, one per line: the name, then each argument after a tab.
    std::vector<std::vector<std::string>> calls() const;
    // The calls of one program.
    std::vector<std::vector<std::string>> calls_of(const std::string& program) const;

private:
    std::string saved_path_;
};

// Serves one body at one path on loopback and counts the requests for it.
class FileServer {
public:
    FileServer(std::string path, std::string body);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    std::string url() const;
    std::atomic<int> requests{0};

private:
    std::string path_;
    std::string body_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Watches this process's children running `program` (their name as the system shows it)
// from a thread of its own, every couple of milliseconds through /proc: the most that
// lived at once.
class ChildSampler {
public:
    explicit ChildSampler(std::string program);
    ~ChildSampler();
    ChildSampler(const ChildSampler&) = delete;
    ChildSampler& operator=(const ChildSampler&) = delete;
    // Stops sampling; the figures stay.
    void stop();
    size_t most_at_once() const { return most_.load(); }
    size_t samples() const { return samples_.load(); }

private:
    std::string program_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> most_{0};
    std::atomic<size_t> samples_{0};
    std::thread thread_;
};

// The most runs of the stand-in tool that overlapped, from its "start <pid>" and
// "end <pid>" lines (FAKE_TOOL_RUNS), and the number of runs that ended.
struct ToolRuns {
    size_t most_at_once = 0;
    size_t ended = 0;
};
ToolRuns read_tool_runs(const fs::path& runs);

// A zip archive of (name, content) entries, written with libarchive.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// A .docx whose document holds `paragraph` about `repeat` times (rounded up to 256),
// written a block at a time and packed as tightly as Deflate goes: a small file of very
// much text.
std::string make_docx_bomb(const std::string& paragraph, size_t repeat);
// A gzip-compressed tar archive of (name, content) entries.
std::string make_tar_gz(const std::vector<std::pair<std::string, std::string>>& entries);
// A one-page PDF per entry of `pages`, each showing its text in Helvetica.
std::string make_pdf(const std::vector<std::string>& pages);
// One page of `rows` text operators, each showing `glyphs` letters spaced so widely that
// every letter is a word of its own, the rows laid over each other: a few megabytes that
// make pdftotext hold an object of about a kilobyte and a half per letter.
std::string make_pdf_text_bomb(size_t rows, size_t glyphs);
std::string base64(std::string_view bytes);
// The "install-progress" events of `step` as "progress message completed error" (the
// error empty when null).
std::vector<std::string> progress_steps(const RecordingEmitter& events, std::string_view step);
std::string sha256_hex(std::string_view bytes);

}  // namespace kestrun::testing
