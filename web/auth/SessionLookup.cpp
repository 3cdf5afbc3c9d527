#include "web/auth/SessionLookup.h"

#include <mutex>
#include <string_view>

#include "web/CHTTPListener.h"

namespace marlox {

void EnterSession(CHTTPListener& listener, const http_request& request, std::shared_ptr<CHTTPSessionParam>& session,
                  SessionKey& id) {
    if (const http_header_option* cookie = request.FindHeader("Cookie")) {
        session.reset();
        std::string_view found;
        if (FindSessionCookie(cookie->value, found)) {
            // Looking up changes nothing in the table: a shared hold of the table's lock is
            // enough and lets requests of other connections look up at the same time.
            std::shared_lock<std::shared_mutex> guard(listener.sessionLock);
            const auto entry = listener.sessions.find(found);
            if (entry != listener.sessions.end()) {
                session = entry->second;
                id = entry->first;
                session->lastAccess.store(listener.Now(), std::memory_order_relaxed);
            }
        }
    }
    if (!session) {
        CHTTPListener::NewSession fresh;
        CHTTPListener::SessionTable::node_type dropped;  // freed after the lock is released
        if (CHTTPListener::PrepareSession(fresh)) {
            std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
            auto* entry = listener.create_session(std::move(fresh), dropped);
            session = entry->second;
            id = entry->first;
        }
    }
    if (!session)
        id = std::string_view();
}

}  // namespace marlox
