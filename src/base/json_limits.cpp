/*
 * Words the depth refusal, taking its number from the limit constant.
 */
#include "base/json_limits.h"

#include <fmt/format.h>

namespace kestrun {

std::string nested_too_deep(std::string_view what) {
    return fmt::format("{} nested deeper than {} levels", what, kJsonDepthLimit);
}

}  // namespace kestrun
