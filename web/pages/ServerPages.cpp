#include "web/pages/ServerPages.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/CDiskFile.h"
#include "users/CUserProvider.h"
#include "users/Rights.h"
#include "web/CHTTPListener.h"
#include "web/DravoHTTP.h"

namespace marlox {

void FillTemplate(std::string& text, const PageFields& fields, bool tls) {
    for (const auto& [key, fieldValue] : fields) {
        std::string bracketed = "[" + key + "]";
        std::string value = fieldValue;
        // The service location in the WSDL names the scheme the WSDL was fetched with.
        if (key == "location" && tls) {
            bracketed.insert(0, "http://");
            value.insert(0, "https://");
        }
        std::string out;
        size_t from = 0;
        for (size_t at = text.find(bracketed); at != std::string::npos; at = text.find(bracketed, from)) {
            out.append(text, from, at - from);
            out.append(value);
            from = at + bracketed.size();
        }
        if (from == 0)
            continue;
        out.append(text, from, std::string::npos);
        text.swap(out);
    }
}

bool LoadTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath, std::string& text) {
    const std::string name = connection.listener().ProgramFolder() + pagePath;
    CDiskFile page;
    if (page.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0)
        return false;
    const uint64_t size = page.Size();
    if (size > UINT32_MAX)
        return false;
    text.resize(size);
    if (size != 0 && page.Read(text.data(), static_cast<uint32_t>(size)) != size)
        return false;
    page.Close();
    FillTemplate(text, fields, connection.IsTls());
    return true;
}

void ServeTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath) {
    std::string& text = connection.textBody;
    if (!LoadTemplate(connection, fields, pagePath, text)) {
        connection.send_not_found();
        return;
    }
    connection.send_text(text.data(), static_cast<uint32_t>(text.size()), true);
}

void ServePage(DravoHTTP& connection, const char* pagePath, const char* field) {
    // The administration page names the rights as the server's table does. A visitor from
    // another machine on plain HTTP, where the port offers HTTPS too, is offered the secure
    // address ("secure_offer" 1).
    const bool offer = !connection.IsTls() && connection.listener().TlsOffered() && !connection.IsLocalPeer();
    // The browsing page offers the administration link only to whom may open it.
    const PageFields fields{{field, connection.server_address()},
                            {"right_names", RightNamesText()},
                            {"secure_offer", offer ? "1" : "0"},
                            {"admin_allowed", connection.admin_access_allowed() ? "1" : "0"}};
    ServeTemplate(connection, fields, pagePath);
}

void ServeAdminPage(DravoHTTP& connection) {
    if (!connection.admin_access_denied())
        ServePage(connection, "/Server Pages/DuvoZeradidiro.html", "server_ip_port");
}

void ServeBrowsePage(DravoHTTP& connection) {
    if (!connection.browse_access_denied())
        ServePage(connection, "/Server Pages/DozaVorarav.html", "server_ip_port");
}

void ServeDiscardChanges(DravoHTTP& connection) {
    if (connection.request.method != "POST") {
        connection.send_answer(405, "Method Not Allowed", "text/plain", "POST only\n", {{"Allow", "POST"}});
        return;
    }
    if (connection.admin_access_denied())
        return;
    if (const std::shared_ptr<CHTTPSessionParam>& session = connection.session()) {
        std::shared_ptr<CClassicUserProvider> dropped;  // freed after the lock is released
        std::unique_lock<std::shared_mutex> guard(session->lock);
        dropped = std::move(session->workingDirectory);
    }
    connection.send_answer(204, "No Content", "", "");
}

void ServeWsdl(DravoHTTP& connection) { ServePage(connection, "/Server Pages/mxserver.wsdl", "location"); }

}  // namespace marlox
