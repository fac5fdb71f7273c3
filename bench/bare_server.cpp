// The bare server the benchmark holds the loopback transport against: cpp-httplib with one
// route answering the invoke at once. Prints "ui-server: http://127.0.0.1:PORT/#key=k".
#include <httplib.h>
#include <cstdio>

int main() {
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.Post("/__bridge/invoke", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"ok":true,"value":"Invoke is working!"})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::printf("ui-server: http://127.0.0.1:%d/#key=k\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
}
