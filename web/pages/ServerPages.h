#pragma once
// The server's own pages that are templates: the administration page, the browsing page and
// the WSDL of the SOAP service, read from the program's folder at each request (an edited page
// is served at once) with each "[key]" replaced by its value.

#include <map>
#include <string>

namespace marlox {

class DravoHTTP;

using PageFields = std::map<std::string, std::string>;

// Writes each value in place of its "[key]" in text. Under TLS the "location" field (the
// service location of the WSDL) also turns "http://[location]" into "https://" and its value.
void FillTemplate(std::string& text, const PageFields& fields, bool tls);

// Loads programFolder + pagePath into text and fills it; false when the file cannot be read.
bool LoadTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath, std::string& text);
// Loads programFolder + pagePath into the connection's textBody, fills it and sends it as
// text/html, to be asked for again each time; 404 when the file cannot be read.
void ServeTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath);
// A template whose field is the server's address as the client names it, with the table of
// right names ("right_names").
void ServePage(DravoHTTP& connection, const char* pagePath, const char* field);

// Where the administration page's folder picker opens and its shortcuts, as the JSON object
// {"start": PATH, "places": [{"kind": KIND, "path": PATH}, ...]} (kinds: "home", "pictures",
// "documents", "disk", "srv", "media"): the home folder of the account the server runs as
// (home), its Pictures and Documents folders when they exist, and each mounted disk under
// /media/USER, /run/media/USER and /mnt (user, the account's name), then /srv and /media. The
// picker opens at home, or else at the first place, or else at "/". Only folders that exist
// are named.
std::string PickerPlacesJson(const std::string& home, const std::string& user);

// The routes of the three pages: "admin" (after the administration checks), "browse" (401
// without a user) and "wsdl".
void ServeAdminPage(DravoHTTP& connection);
void ServeBrowsePage(DravoHTTP& connection);
// "discard_changes" (POST, for whoever may open the administration): the session's working copy
// of the users is dropped, so that the next operation starts from the saved users; 204. The
// page cannot replace the session cookie itself (HttpOnly).
void ServeDiscardChanges(DravoHTTP& connection);
void ServeWsdl(DravoHTTP& connection);

}  // namespace marlox
