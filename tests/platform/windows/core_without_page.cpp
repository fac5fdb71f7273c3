// The embedded page of the Windows test programs that link the core but serve no page:
// none. (The panel's executable takes the page the Linux build generated.)
#include "host/frontend.h"

namespace kestrun::host {

const EmbeddedFrontend& embedded_frontend() {
    static const EmbeddedFrontend none{};
    return none;
}

}  // namespace kestrun::host
