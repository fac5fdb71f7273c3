// Stands in for a program that listens on a loopback port and has a child of its own.
//
//   fake_listener <file> [port]
//                          starts a child that waits until killed, listens on `port` of
//                          127.0.0.1 (default: a free one), writes "<port> <child pid>\n"
//                          to <file> (whole, by a rename) and waits until killed. The
//                          child does not hold the listening socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const int port = argc == 3 ? std::atoi(argv[2]) : 0;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        for (;;) ::pause();
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    for (;;) ::pause();
}
