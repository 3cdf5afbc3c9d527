#pragma once
// The checks made before administration and uploads are served: that a request comes from this
// server's own pages (ServerOrigin.h), and who may open the administration.

#include <cstdint>

#include "http/http_request.h"

namespace marlox {

class CHTTPListener;

// True when the request comes from a page of this server: a Host that names this server (one
// of the machine's names, an address, "localhost", or one of the listener's ServerNames) or no
// Host at all (browsers always send one: a program, not a page), and an Origin, when sent,
// that is this server as named by the Host. The listener's lock is taken to read ServerNames,
// only when the Host is none of the machine's own names.
bool FromOwnPages(const http_request& request, CHTTPListener& listener);

// What the administration's access rule looks at.
struct AdminAccessFacts {
    bool requireLocal = true;    // the listener's AdminRequireLocalConnection
    bool requireAuth = false;    // the listener's AdminRequireHttpAuth
    bool localPeer = false;      // the client is on this machine
    bool adminSignedIn = false;  // the request's user has the "Admin" right
    bool anyUser = false;        // the directory holds at least one user
    bool tls = false;            // the request came over HTTPS
    bool adminPassword = false;  // the request's credentials carry the administrator password
    bool namedUser = false;      // the request's user signed in by name (not the default user)
};

enum AdminAccess : uint8_t {
    ADMIN_ALLOWED = 0,
    ADMIN_SIGN_IN,     // refused: 401, credentials of an administrator are needed
    ADMIN_HTTPS_ONLY,  // refused: from another machine only over HTTPS
};

// The administration is refused to another machine when it must be local. Another machine
// is always asked for an administrator's credentials (an account with the "Admin" right, or
// the administrator password; never the default user), and only over HTTPS, whatever AdminRequireHttpAuth says: one
// setting must never open the administration to the whole network. This machine is let in
// when no authentication is asked, else with an administrator's credentials, else while there
// is no user at all.
AdminAccess AdminAccessRule(const AdminAccessFacts& facts);

}  // namespace marlox
