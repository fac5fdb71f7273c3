// Stands in for a download host (the Node.js distribution site or a mirror): serves the
// files of a folder over plain HTTP on loopback, nothing else.
//
//   download_host <folder> <port file> [<request log>]
//
// GET /a/b answers the file <folder>/a/b (404 when there is none, never anything outside
// the folder); every request path is appended to the request log, one a line. Once it
// listens on a free port of 127.0.0.1 it writes "<port>\n" to <port file> (whole, by a
// rename), then serves until killed.
//
// A marker file beside a served file changes how it is sent: "<file>.nolength" sends it
// without a length (chunked); "<file>.cut" announces twice its size and breaks off after
// the real bytes; "<file>.hold" keeps the request waiting (at most a minute) until the
// marker is removed, so a test decides when the download goes on.
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: download_host <folder> <port file> [<request log>]\n");
        return 2;
    }
    const fs::path folder = fs::weakly_canonical(argv[1]);
    const std::string port_file = argv[2];
    const std::string request_log = argc == 4 ? argv[3] : "";
    std::mutex log_mutex;

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (!request_log.empty()) {
            std::lock_guard lock(log_mutex);
            std::ofstream(request_log, std::ios::app) << req.path << "\n";
        }
        const auto file = fs::weakly_canonical(folder / fs::path(req.path).relative_path());
        const auto inside = file.lexically_relative(folder);
        std::error_code ec;
        if (inside.empty() || inside.begin()->string() == ".." || !fs::is_regular_file(file, ec)) {
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        for (int i = 0; i < 3000 && fs::exists(file.string() + ".hold", ec); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(file, std::ios::binary);
        auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto marked = [&](const char* suffix) { return fs::exists(file.string() + suffix, ec); };
        if (marked(".nolength")) {
            res.set_chunked_content_provider("application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                if (offset < body->size()) sink.write(body->data() + offset, std::min<size_t>(65536, body->size() - offset));
                else sink.done();
                return true;
            });
        } else if (marked(".cut")) {
            res.set_content_provider(body->size() * 2, "application/octet-stream",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= body->size()) return false;  // breaks the connection
                                         sink.write(body->data() + offset, body->size() - offset);
                                         return true;
                                     });
        } else {
            res.set_content(*body, "application/octet-stream");
        }
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::ofstream(port_file + ".partial") << port << "\n";
    if (std::rename((port_file + ".partial").c_str(), port_file.c_str()) != 0) return 1;
    return server.listen_after_bind() ? 0 : 1;
}
