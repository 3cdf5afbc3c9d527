#pragma once
// The web layer's own routes: the pages (action=admin, browse, wsdl), sign-in and sign-out, the
// connection check, QR codes (action=qr, web/pages/QrCode.h), the ZIP download (action=download_zip), downloads (GET,
// HEAD) and uploads (POST). The listener adds them to its table when it is made; the SOAP bridge comes from the
// administration layer (WebServiceHTTP::AddRoute). Each handler is named, so that a test can
// tell which one a request reaches: most are in their rooms (web/pages/, web/files/), the few below here.

#include "web/routing/RouteTable.h"

namespace marlox {

namespace web_routes {

void ServeZipDownload(DravoHTTP& connection);
void ServeConnectionCheck(DravoHTTP& connection);

}  // namespace web_routes

void AddWebRoutes(RouteTable& table);

}  // namespace marlox
