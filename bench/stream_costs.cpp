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
//   stream_costs stalled STREAMS BYTES EVENTS
//                                      the loopback transport in this process with STREAMS
//                                      event streams whose readers read the head and then
//                                      nothing; EVENTS events of about BYTES each emitted to
//                                      them (STREAMS 0: nobody listens, the floor)
//
// Prints one line: what, milliseconds, peak RSS in MiB, and a count (files, bytes, pieces,
// events); "stalled" adds the system's TCP buffers at their highest, in MiB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "account/backup_crypto.h"
#include "account/memory_archive.h"
#include "account/memory_backup_collect.h"
#include "account/memory_restore.h"
#include "app/commands.h"
#include "gateway/chat.h"
#include "host/app_context.h"
#include "host/frontend.h"
#include "host/loopback_server.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/secure_random.h"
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
        write_text_file(root / "workspace/memory" / std::to_string(2020 + i % 6) / fmt::format("n{}.md", i),
                        10000 + (i * 7919) % 20000, i + 2, false);
    for (uint32_t i = 0; i < 1494; ++i)
        write_text_file(root / "agents" / fmt::format("a{}", i % 4) / "sessions" / fmt::format("s{}.jsonl", i),
                        182000 + (i * 104729) % 40000 - 20000, i + 5000, true);
    return 0;
}

// The collection as it was: each file read whole, the archive built whole in memory, then
// sealed whole (one nonce drawn for it) and written.
Result<uint64_t> backup_whole() {
    const auto files = TRY(account::list_memory_files());
    (void)account::content_hash(files);
    account::MemoryArchiveWriter writer;
    for (const auto& entry : files) {
        auto data = platform::read_file(entry.path);
        if (data) TRY(writer.add(entry.rel_path, *data));
    }
    const auto archive = TRY(writer.finish());
    std::array<unsigned char, account::kBackupNonceSize> nonce{};
    if (!platform::fill_secure_random(nonce)) return fail("no random nonce");
    const auto sealed = TRY(account::seal_with_nonce(account::derive_backup_key(kWallet), nonce, archive));
    const auto path = TRY(platform::user_temp_dir()) / account::kMemoryEncryptedFileName;
    (void)platform::remove_file(path);
    auto file = platform::File::create(path, platform::Creation::Exclusive, platform::kPrivateFile);
    if (!file || !file->write_all(sealed) || !file->close()) return fail("cannot write the sealed file");
    return sealed.size();
}

// Each event's text as the host makes it (EventEmitter::emit), dropped.
class DumpingEmitter : public EventEmitter {
public:
    uint64_t bytes = 0;

protected:
    void deliver(std::string_view, const ordered_json&, std::string data) override { bytes += data.size(); }
};

gateway::ChatCall chat_call(uint16_t port) {
    gateway::ChatCall call;
    call.port = port;
    call.messages = R"([{"role":"user","content":"hi"}])";
    return call;
}

// The system's TCP buffers in use (every socket's), in MiB: /proc/net/sockstat counts pages.
double tcp_buffers_mib() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string word;
    while (sockstat >> word) {
        if (word != "mem") continue;
        double pages = 0;
        sockstat >> pages;
        if (sockstat.peek() == '\n') return pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    }
    return 0;
}

// A reader of the event stream that reads the answer's head and then nothing.
int stalled_reader(int port, const std::string& key) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    const std::string request = "GET /__bridge/events?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::string seen;
    char buffer[256];
    while (seen.find("connected") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return -1;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return fd;
}

// STREAMS stalled readers, EVENTS events of BYTES: the highest TCP buffers seen, or a failure.
Result<double> stalled_streams(size_t streams, size_t bytes, size_t events) {
    auto built = host::build_app_context(host::embedded_frontend());
    if (!built) return fail(built.error());
    host::AppContext context = std::move(*built);
    context.commands = command_table;
    std::promise<void> ready;
    host::LoopbackOptions options;
    options.on_ready = [&ready](const std::string&) { ready.set_value(); };
    host::LoopbackServer server(context, options);
    std::thread serving([&server] { server.run(); });
    ready.get_future().wait();
    std::vector<int> readers;
    for (size_t i = 0; i < streams; ++i) readers.push_back(stalled_reader(server.port(), server.key()));
    double tcp = tcp_buffers_mib();
    for (size_t i = 0; i < events; ++i) {
        ordered_json payload = {{"n", i}, {"text", std::string(bytes, static_cast<char>('a' + i % 26))}};
        server.pages().emit("bench-event", payload);
        tcp = std::max(tcp, tcp_buffers_mib());
    }
    // What is still queued goes where it goes (out, or cut) before the process's peak is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tcp = std::max(tcp, tcp_buffers_mib());
    server.stop(0);
    serving.join();
    for (int fd : readers)
        if (fd >= 0) ::close(fd);
    if (std::count(readers.begin(), readers.end(), -1) > 0) return fail("a reader could not open its stream");
    return tcp;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: stream_costs generate|backup|backup-whole|restore DIR | relay|direct PORT | stalled "
                     "STREAMS BYTES EVENTS\n");
        return 2;
    }
    const std::string what = argv[1];
    if (what == "generate") return generate(fs::absolute(argv[2]));
    if (what == "stalled") {
        if (argc < 5) return std::fprintf(stderr, "usage: stream_costs stalled STREAMS BYTES EVENTS\n"), 2;
        const size_t events = std::strtoull(argv[4], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        auto tcp = stalled_streams(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10), events);
        if (!tcp) return std::fprintf(stderr, "%s\n", tcp.error().c_str()), 1;
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("stalled %.1f ms %.1f MiB %zu %.1f\n", ms, peak_rss_mib(), events, *tcp);
        return 0;
    }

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
