#pragma once
// CHTTPService: an object that serves one request on a web connection (the SOAP bridge, the ZIP
// download). The connection owns it and asks for its destruction with RequestDestroy; its
// asynchronous operations run on the connection's socket. Start takes over the current request
// and ends the exchange itself (handle_next_command, or the connection's destruction). Its route
// (web/routing/RouteTable.h) makes it and starts it.

#include "net/CAsyncIO.h"

namespace marlox {

class DravoHTTP;

class CHTTPService : public CAsyncIO {
public:
    // Takes over the connection's current request.
    virtual void Start() = 0;
};

}  // namespace marlox
