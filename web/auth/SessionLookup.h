#pragma once
// Which browser session a request belongs to: the one its "session" cookie names in the
// listener's table, else the one its connection holds already (a request without a Cookie
// header), else a new one entered in the table. A request whose Cookie header names no session
// of the table leaves the connection's previous session for a new one.

#include <memory>

#include "http/http_request.h"
#include "web/CHTTPSessionParam.h"

namespace marlox {

class CHTTPListener;

// session and id: the connection's session and the table's copy of its id, replaced by the
// request's. Both are left empty when no session could be made (the random generator failed).
// Looking up takes the table's lock shared (and refreshes the session's last use); entering a
// new session takes it exclusively.
void EnterSession(CHTTPListener& listener, const http_request& request, std::shared_ptr<CHTTPSessionParam>& session,
                  SessionKey& id);

}  // namespace marlox
