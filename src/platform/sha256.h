#pragma once
// SHA-256, fed in pieces: downloads, archives, backups. The system's own implementation
// (OpenSSL on Linux, CNG on Windows).
#include <memory>
#include <string>
#include <string_view>

namespace kestrun::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits of everything given so far; the digest is then spent.
    std::string hex_digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::platform
