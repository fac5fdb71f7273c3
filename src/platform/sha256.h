#pragma once
// SHA-256, fed in pieces: downloads, archives, backups. The system's own implementation
// (OpenSSL on Linux, CNG on Windows).
#include <array>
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
    // The same digest as 32 bytes (a key derived from it). Where the system cannot hash at
    // all (on Windows, no SHA-256 provider: memory ran out) it fails as an allocation does,
    // with std::bad_alloc, rather than give bytes that are no digest.
    std::array<unsigned char, 32> digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrun::platform
