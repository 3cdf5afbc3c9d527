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

AdminAccess AdminAccessRule(const AdminAccessFacts& facts) {
    if (facts.requireLocal && !facts.localPeer)
        return ADMIN_SIGN_IN;
    const bool administrator = facts.adminSignedIn || facts.adminPassword;
    if (!facts.localPeer) {
        // No password is asked for over plain HTTP, where it would cross the network in clear.
        if (!facts.tls)
            return ADMIN_HTTPS_ONLY;
        // The default user (no credentials) is never an administrator for another machine.
        return (facts.adminSignedIn && facts.namedUser) || facts.adminPassword ? ADMIN_ALLOWED : ADMIN_SIGN_IN;
    }
    if (!facts.requireAuth || administrator)
        return ADMIN_ALLOWED;
    // No administrator signed in: only while there is no user at all.
    return facts.anyUser ? ADMIN_SIGN_IN : ADMIN_ALLOWED;
}

}  // namespace marlox
