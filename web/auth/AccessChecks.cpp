#include "web/auth/AccessChecks.h"

#include <mutex>
#include <string>

#include "web/CHTTPListener.h"
#include "web/auth/ServerOrigin.h"

namespace marlox {

bool FromOwnPages(const http_request& request, CHTTPListener& listener) {
    const http_header_option* host = request.FindHeader("Host");
    const http_header_option* origin = request.FindHeader("Origin");
    // Browsers always send Host; a request without one comes from a program, not from a page.
    bool own = host == nullptr || HostNamesThisServer(host->value, MachineNames());
    if (!own) {
        std::string extra;
        {
            std::shared_lock<std::shared_mutex> guard(listener.listenerLock);
            extra = listener.ServerNames;
        }
        own = !extra.empty() && HostNamesThisServer(host->value, SplitServerNames(extra));
    }
    if (own && origin != nullptr)
        own = host != nullptr && OriginMatchesHost(origin->value, host->value);
    return own;
}

bool AdminAccessAllowed(const AdminAccessFacts& facts) {
    if (facts.requireLocal && !facts.localPeer)
        return false;
    if (!facts.requireAuth || facts.adminSignedIn)
        return true;
    // No administrator signed in: only while there is no user at all, from this machine.
    return !facts.anyUser && facts.localPeer;
}

}  // namespace marlox
