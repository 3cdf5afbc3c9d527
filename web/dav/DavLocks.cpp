#include "web/dav/DavLocks.h"

namespace marlox {

void LocksFor(std::string_view /*path*/, std::string& /*out*/) {}

}  // namespace marlox
