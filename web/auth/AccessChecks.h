#pragma once
// The checks made before administration and uploads are served: that a request comes from this
// server's own pages (ServerOrigin.h), and who may open the administration.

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
};

// The administration is open to a local client when it must be local; then to anyone when no
// authentication is asked, else to a signed-in administrator; without one, only while there is
// no user at all, from this machine.
bool AdminAccessAllowed(const AdminAccessFacts& facts);

}  // namespace marlox
