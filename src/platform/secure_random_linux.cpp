/*
 * Fills the buffer with getrandom, continuing at the first unfilled byte after a short read and
 * retrying when a signal interrupts it.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace kestrun::platform {

bool fill_secure_random(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kestrun::platform
