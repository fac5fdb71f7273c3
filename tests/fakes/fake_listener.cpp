// Stands in for a program that listens on a loopback port and has a child of its own.
//
//   fake_listener <file> [port [mode]]
//                          starts a child that waits until killed, listens on `port` of
//                          127.0.0.1 (default: a free one), writes "<port> <child pid>\n"
//                          to <file> (whole, by a rename) and waits until killed. The
//                          child does not hold the listening socket. What a connection
//                          gets, by `mode`:
//                            silent   nothing: it is never accepted (the default)
//                            http404  every request the answer 404 Not Found, then the close
//                            close    accepted and closed at once, nothing said
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Reads the request's head (up to its empty line) and answers 404.
void answer_not_found(int connection) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) return;
        head.append(buffer, static_cast<size_t>(got));
    }
    const std::string answer =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
        "Not Found\n";
    (void)!::write(connection, answer.data(), answer.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) return 2;
    const int port = argc >= 3 ? std::atoi(argv[2]) : 0;
    const std::string mode = argc == 4 ? argv[3] : "silent";
    if (mode != "silent" && mode != "http404" && mode != "close") return 2;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        for (;;) ::pause();
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections it closed may linger on the port: the next listener binds all the same.
    const int yes = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t size = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::kill(child, SIGKILL);  // a port taken leaves nothing behind
        return 1;
    }
    const std::string file = argv[1];
    std::ofstream(file + ".partial") << ntohs(address.sin_port) << " " << child << "\n";
    if (std::rename((file + ".partial").c_str(), file.c_str()) != 0) return 1;
    if (mode == "silent") {
        for (;;) ::pause();
    }
    for (;;) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        if (mode == "http404") answer_not_found(connection);
        ::close(connection);
    }
}
