// What the memory backup and the chat stream relay cost: wall time and the process's peak
// RSS, one measurement per process so each peak is its own.
//
//   stream_costs generate DIR          writes a memory tree of 3,500 files, 312 MB, under
//                                      DIR/home/.drumvale (notes and session logs of text)
//   stream_costs backup DIR            collect_memory_files: the sealed file in DIR/tmp
//   stream_costs backup-whole DIR      the same the whole-buffer way: every file read whole
//                                      into an archive built in memory, sealed in one call
//   stream_costs restore DIR           restore_sealed_file of that sealed file into
//                                      DIR/restored/.drumvale
//   stream_costs relay PORT            send_to_gateway_stream to a gateway on 127.0.0.1:PORT;
//                                      each event is made into its JSON text and dropped
//   stream_costs direct PORT           the same request read with the HTTP client alone,
//                                      the body's bytes dropped
//
// Prints one line: what, milliseconds, peak RSS in MiB, and a count (files, bytes, pieces).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "account/memory_backup_collect.h"
#include "account/memory_restore.h"
#include "gateway/chat.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "shell/events.h"

namespace fs = std::filesystem;
using namespace kestrun;

namespace {

const std::string kWallet = "0x" + std::string(64, 'a');

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Text that compresses as notes and session logs do: words from a small vocabulary.
void write_text_file(const fs::path& path, uint64_t bytes, uint32_t seed, bool records) {
    static const char* words[] = {"the", "gateway", "memory", "agent", "session", "reply", "tool", "search",
                                  "result", "user", "asked", "about", "weather", "Berlin", "tomorrow", "and",
                                  "file", "note", "remember", "that", "project", "deadline", "is", "Friday"};
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint32_t x = seed * 2654435761u + 7;
    std::string line;
    for (uint64_t written = 0, i = 0; written < bytes; ++i) {
        line = records ? "{\"id\":" + std::to_string(i) + ",\"role\":\"assistant\",\"text\":\"" : "- ";
        for (int w = 0; w < 24; ++w) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            line += words[x % (sizeof words / sizeof *words)];
            line += ' ';
            if (w % 6 == 5) line += std::to_string(x % 100000) + ' ';
        }
        line += records ? "\"}\n" : "\n";
        out << line;
        written += line.size();
    }
}

int generate(const fs::path& dir) {
    const auto root = dir / "home/.drumvale";
    for (const char* name : {"MEMORY.md", "AGENTS.md", "SOUL.md", "USER.md", "IDENTITY.md", "TOOLS.md"})
        write_text_file(root / "workspace" / name, 4000, 1, false);
    // 2,000 notes of about 20 KB and 1,494 session logs of about 182 KB: 3,500 files, 312 MB.
    for (uint32_t i = 0; i < 2000; ++i)
        write_text_file(root / "workspace/memory" / std::to_string(2020 + i % 6) / ("n" + std::to_string(i) + ".md"),
                        10000 + (i * 7919) % 20000, i + 2, false);
    for (uint32_t i = 0; i < 1494; ++i)
        write_text_file(root / "agents" / ("a" + std::to_string(i % 4)) / "sessions" / ("s" + std::to_string(i) + ".jsonl"),
                        182000 + (i * 104729) % 40000 - 20000, i + 5000, true);
    return 0;
}

// The collection as it was: each file read whole, the archive built whole in memory, then
// sealed whole and written.
Result<uint64_t> backup_whole() {
    const auto files = TRY(account::list_memory_files());
    (void)account::content_hash(files);
    account::MemoryArchiveWriter writer;
    for (const auto& entry : files) {
        auto data = account::read_member_file(entry.path);
        if (data) TRY(writer.add(entry.rel_path, *data));
    }
    const auto archive = TRY(writer.finish());
    const auto sealed = TRY(account::encrypt_backup(account::derive_backup_key(kWallet), archive));
    const auto path = TRY(platform::user_temp_dir()) / account::kMemoryEncryptedFileName;
    (void)platform::remove_file(path);
    auto file = platform::File::create(path, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!file || !file->write_all(sealed) || !file->close()) return fail("cannot write the sealed file");
    return sealed.size();
}

class DumpingEmitter : public EventEmitter {
public:
    void emit(std::string_view, const ordered_json& payload) override { bytes += payload.dump().size(); }
    uint64_t bytes = 0;
};

gateway::ChatCall chat_call(uint16_t port) {
    gateway::ChatCall call;
    call.port = port;
    call.messages = R"([{"role":"user","content":"hi"}])";
    return call;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stream_costs generate|backup|backup-whole|restore DIR | relay|direct PORT\n");
        return 2;
    }
    const std::string what = argv[1];
    if (what == "generate") return generate(fs::absolute(argv[2]));

    uint64_t count = 0;
    const auto start = std::chrono::steady_clock::now();
    if (what == "relay" || what == "direct") {
        const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
        if (what == "relay") {
            App app;
            auto emitter = std::make_shared<DumpingEmitter>();
            app.events = emitter;
            auto result = gateway::send_to_gateway_stream(app, chat_call(port), "bench");
            if (!result || !result->success) return std::fprintf(stderr, "relay failed\n"), 1;
            count = emitter->bytes;
        } else {
            platform::HttpRequest request;
            request.method = "POST";
            request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
            request.headers = {{"Content-Type", "application/json"}};
            request.body = R"({"model":"auto","messages":[{"role":"user","content":"hi"}],"stream":true})";
            platform::HttpStreamHandlers handlers;
            handlers.on_body = [&](std::string_view piece) {
                count += piece.size();
                return true;
            };
            if (!platform::http_stream(request, handlers)) return std::fprintf(stderr, "direct read failed\n"), 1;
        }
    } else {
        const fs::path dir = fs::absolute(argv[2]);
        setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "tmp");
        setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        if (what == "backup") {
            auto collected = account::collect_memory_files(kWallet, std::nullopt);
            if (!collected) return std::fprintf(stderr, "%s\n", collected.error().c_str()), 1;
            count = fs::file_size(collected->encrypted_path);
        } else if (what == "backup-whole") {
            auto sealed = backup_whole();
            if (!sealed) return std::fprintf(stderr, "%s\n", sealed.error().c_str()), 1;
            count = *sealed;
        } else if (what == "restore") {
            const auto path = *platform::user_temp_dir() / account::kMemoryEncryptedFileName;
            auto opened = platform::open_regular_file(path);
            if (!opened) return std::fprintf(stderr, "no sealed file\n"), 1;
            fs::remove_all(dir / "restored");
            auto restored = account::restore_sealed_file(opened->file, opened->info.size,
                                                         account::derive_backup_key(kWallet), dir / "restored/.drumvale");
            if (!restored) return std::fprintf(stderr, "%s\n", restored.error().c_str()), 1;
            count = restored->files.size();
        } else {
            std::fprintf(stderr, "unknown measurement: %s\n", what.c_str());
            return 2;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s %.1f ms %.1f MiB %llu\n", what.c_str(), ms, peak_rss_mib(), static_cast<unsigned long long>(count));
    return 0;
}
