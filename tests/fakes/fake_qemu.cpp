// Stands in for qemu-system-x86_64: a test links it at the runtime's executable path.
//
// Asked for `--version` alone, it prints "QEMU emulator version 9.9.9 (fake)" and exits.
// Otherwise it appends its arguments, one a line, to $FAKE_QEMU_ARGS, and a line "--" once it is
// about to die or listens. It dies at once (after a line on standard error) when
// $FAKE_QEMU_DIE is "always" or names the `-accel` value it was given. Otherwise it listens on the `-chardev` port (unless
// $FAKE_QEMU_NO_CHARDEV is set) and appends whatever each connection sends to
// $FAKE_QEMU_RECEIVED, listens on the forwarded host port when $FAKE_QEMU_FORWARD is
// set, and runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The number after `key` in `text` ("port=" in "socket,...,port=4242,..."), or 0.
int number_after(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size());
}

int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
        std::fprintf(stderr, "fake qemu: cannot listen on %d\n", port);
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::puts("QEMU emulator version 9.9.9 (fake)");
        return 0;
    }
    std::string accel, chardev, netdev;
    {
        std::ofstream record(env("FAKE_QEMU_ARGS"), std::ios::app);
        for (int i = 1; i < argc; ++i) {
            record << argv[i] << "\n";
            const std::string arg = argv[i];
            if (i + 1 < argc && arg == "-accel") accel = argv[i + 1];
            if (i + 1 < argc && arg == "-chardev") chardev = argv[i + 1];
            if (i + 1 < argc && arg == "-netdev") netdev = argv[i + 1];
        }
    }
    const auto die = env("FAKE_QEMU_DIE");
    if (die == "always" || (!die.empty() && die == accel)) {
        std::fprintf(stderr, "qemu-system-x86_64: -accel %s: failed to initialize\n", accel.c_str());
        std::ofstream(env("FAKE_QEMU_ARGS"), std::ios::app) << "--\n";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    std::vector<pollfd> listeners;
    size_t chardev_at = SIZE_MAX;
    if (!chardev.empty() && env("FAKE_QEMU_NO_CHARDEV").empty()) {
        chardev_at = listeners.size();
        listeners.push_back({listen_on(number_after(chardev, "port=")), POLLIN, 0});
    }
    if (!env("FAKE_QEMU_FORWARD").empty()) listeners.push_back({listen_on(number_after(netdev, "127.0.0.1:")), POLLIN, 0});
    if (listeners.empty()) listeners.push_back({-1, 0, 0});
    std::ofstream(env("FAKE_QEMU_ARGS"), std::ios::app) << "--\n";  // up and listening
    for (;;) {
        if (::poll(listeners.data(), listeners.size(), -1) < 0) continue;
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!(listeners[i].revents & POLLIN)) continue;
            const int client = ::accept(listeners[i].fd, nullptr, nullptr);
            if (client < 0) continue;
            std::string got;
            char buffer[4096];
            for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
            ::close(client);
            if (i == chardev_at) std::ofstream(env("FAKE_QEMU_RECEIVED"), std::ios::app | std::ios::binary) << got;
        }
    }
}
