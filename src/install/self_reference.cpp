#include "install/self_reference.h"

namespace kestrun {

// Placeholder until the gateway package installer provides the real step.
Status build_self_reference(const App&, const std::filesystem::path&) { return {}; }

}  // namespace kestrun
