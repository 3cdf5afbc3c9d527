#pragma once
// The web layer's own routes: the pages (action=admin, browse, wsdl), sign-in and sign-out, the
// connection check, the ZIP download (action=download_zip), downloads (GET, HEAD) and uploads
// (POST). The listener adds them to its table when it is made; the SOAP bridge comes from the
// administration layer (WebServiceHTTP::AddRoute). Each handler is named, so that a test can
// tell which one a request reaches.

#include "web/routing/RouteTable.h"

namespace marlox {

namespace web_routes {

void ServeAdminPage(DravoHTTP& connection);
void ServeBrowsePage(DravoHTTP& connection);
void ServeWsdl(DravoHTTP& connection);
void ServeZipDownload(DravoHTTP& connection);
void ServeSignIn(DravoHTTP& connection);
void ServeSignOut(DravoHTTP& connection);
void ServeConnectionCheck(DravoHTTP& connection);
void ServeDownload(DravoHTTP& connection);
void ServeUpload(DravoHTTP& connection);

}  // namespace web_routes

void AddWebRoutes(RouteTable& table);

}  // namespace marlox
