/*
 * Fills the buffer from the system-preferred generator in chunks, stopping with false at the first
 * failure.
 */
#include "platform/secure_random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace kestrun::platform {

bool fill_secure_random(std::span<unsigned char> out) {
    size_t done = 0;
    while (done < out.size()) {
        // The call takes a ULONG length, so 2.5 MiB goes as 1, 1 and 0.5 MiB.
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1u << 20));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += chunk;
    }
    return true;
}

}  // namespace kestrun::platform
