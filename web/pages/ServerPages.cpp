/*
 * Fills page templates from the program folder and sends them, and drops a session's unsaved
 * changes. ServePage and ServeAdminPage gather the field values, then ServeTemplate has the file
 * read into the connection's textBody, its bracketed keys replaced and the result sent. The access
 * checks come before this work, and a refused request goes no further.
 */
#include "web/pages/ServerPages.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "base/CDiskFile.h"
#include "users/CUserProvider.h"
#include "users/Rights.h"
#include "web/CHTTPListener.h"
#include "web/DravoHTTP.h"
#include "web/resumable/ResumableUpload.h"

namespace marlox {

// The fields are applied one after another, each over the whole text, so their order counts: a
// value already put in is searched for the keys of later fields, but not for its own.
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
        // A match leaves from at least at the length of the brackets, so 0 means the key does not
        // occur and the text can stay without a copy.
        if (from == 0)
            continue;
        out.append(text, from, std::string::npos);
        text.swap(out);
    }
}

// On false, text may already have been resized or partly filled; the caller must not send it.
bool LoadTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath, std::string& text) {
    const std::string name = connection.listener().ProgramFolder() + pagePath;
    CDiskFile page;
    if (page.Open(name.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0)
        return false;
    const uint64_t size = page.Size();
    // Read takes a 32-bit length, so a larger size would be cut by the cast below.
    if (size > UINT32_MAX)
        return false;
    text.resize(size);
    // A short read counts as a failure, so that no page goes out with its end missing.
    if (size != 0 && page.Read(text.data(), static_cast<uint32_t>(size)) != size)
        return false;
    page.Close();
    FillTemplate(text, fields, connection.IsTls());
    return true;
}

namespace {

// The error_code overload makes a path that cannot be examined count as no folder instead of
// throwing.
bool IsFolder(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Text for an HTML attribute: the characters that could end it or start markup.
std::string AttributeText(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Each source character is looked at once, so the "&" of an entity just written is not
        // escaped again.
        if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\'')
            out += "&#39;";
        else
            out += c;
    }
    return out;
}

// The account the server runs as: its home folder and name ($HOME first, as a desktop sets it).
void ServerAccount(std::string& home, std::string& user) {
    const char* value = std::getenv("HOME");
    home = value != nullptr ? value : "";
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r stores the entry's strings in this buffer; they are copied into user and home
    // before it goes.
    std::vector<char> buffer(16384);
    // An account without an entry gives 0 with found still null, so both are tested; user then
    // keeps the caller's value.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        user = found->pw_name;
        if (home.empty())
            home = found->pw_dir;
    }
}

}  // namespace

// Places are listed in the order they are added, and a path added twice keeps its first kind: with
// "/srv" as the home folder it appears as "home" and not again as "srv". Folders that do not exist
// are left out.
std::string PickerPlacesJson(const std::string& home, const std::string& user) {
    std::vector<std::pair<std::string, std::string>> places;
    const auto add = [&places](const char* kind, const std::string& path) {
        if (!IsFolder(path))
            return;
        for (const auto& place : places) {
            if (place.second == path)
                return;
        }
        places.emplace_back(kind, path);
    };
    // "/" is no home to open at: a service account may have it.
    const bool homeUsable = home != "/" && IsFolder(home);
    if (homeUsable) {
        add("home", home);
        add("pictures", home + "/Pictures");
        add("documents", home + "/Documents");
    }
    std::vector<std::string> disks;
    for (const std::string& parent : {"/media/" + user, "/run/media/" + user, std::string("/mnt")}) {
        // Without a user name the first two parents would be "/media/" and "/run/media/"
        // themselves, and each folder in them would be taken for a disk.
        if (user.empty() && parent != "/mnt")
            continue;
        std::error_code error;
        // A parent that is missing or cannot be read sets error, which ends the loop with no disks
        // from it.
        for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
            if (it->is_directory(error))
                disks.push_back(it->path().string());
        }
    }
    // A directory is read in no fixed order; sorting gives the page the same list each time.
    std::sort(disks.begin(), disks.end());
    for (const std::string& disk : disks)
        add("disk", disk);
    add("srv", "/srv");
    add("media", "/media");
    std::string json = "{\"start\":";
    // Without a usable home the picker starts at the first place found, for example "/srv" when
    // there is no disk, and at "/" when there is none at all.
    AppendJsonString(json, homeUsable ? home : places.empty() ? std::string("/") : places.front().second);
    json += ",\"places\":[";
    for (size_t i = 0; i < places.size(); ++i) {
        json += i == 0 ? "{\"kind\":" : ",{\"kind\":";
        AppendJsonString(json, places[i].first);
        json += ",\"path\":";
        AppendJsonString(json, places[i].second);
        json += '}';
    }
    json += "]}";
    return json;
}

void ServeTemplate(DravoHTTP& connection, const PageFields& fields, const char* pagePath) {
    std::string& text = connection.textBody;
    if (!LoadTemplate(connection, fields, pagePath, text)) {
        connection.send_not_found();
        return;
    }
    connection.send_text(text.data(), static_cast<uint32_t>(text.size()), true);
}

// field is the key that receives the server's address: "server_ip_port" for the browsing page,
// "location" for the WSDL. A key the template does not hold changes nothing, so one list of fields
// serves both.
void ServePage(DravoHTTP& connection, const char* pagePath, const char* field) {
    // The administration page names the rights as the server's table does. A visitor from
    // another machine on plain HTTP, where the port offers HTTPS too, is offered the secure
    // address ("secure_offer" 1).
    const bool offer = !connection.IsTls() && connection.listener().TlsOffered() && !connection.IsLocalPeer();
    // The browsing page offers the administration link only to whom may open it.
    const PageFields fields{{field, connection.server_address()},
                            {"right_names", RightNamesText()},
                            {"secure_offer", offer ? "1" : "0"},
                            {"admin_allowed", connection.admin_access_allowed() ? "1" : "0"},
                            {"upload_part_mib", std::to_string(CurrentUploadLimits().partMiB)}};
    ServeTemplate(connection, fields, pagePath);
}

void ServeAdminPage(DravoHTTP& connection) {
    // Checked first, so that a refused visitor causes no search of the server's folders.
    if (connection.admin_access_denied())
        return;
    // The folder picker's places, written into the page (web/pages/ServerPages.h).
    std::string home, user;
    ServerAccount(home, user);
    const bool offer = !connection.IsTls() && connection.listener().TlsOffered() && !connection.IsLocalPeer();
    // The places are escaped twice, in this order: as JSON for the script that parses them, then
    // for the attribute that carries them, so a quote in the JSON arrives as "&quot;".
    const PageFields fields{{"server_ip_port", connection.server_address()},
                            {"right_names", RightNamesText()},
                            {"secure_offer", offer ? "1" : "0"},
                            {"picker_places", AttributeText(PickerPlacesJson(home, user))}};
    ServeTemplate(connection, fields, "/Server Pages/DuvoZeradidiro.html");
}

void ServeBrowsePage(DravoHTTP& connection) {
    if (!connection.browse_access_denied())
        ServePage(connection, "/Server Pages/DozaVorarav.html", "server_ip_port");
}

void ServeDiscardChanges(DravoHTTP& connection) {
    // The request changes state, so a plain link or a prefetch with GET must not trigger it; a 405
    // has to name the allowed method in Allow.
    if (connection.request.method != "POST") {
        connection.send_answer(405, "Method Not Allowed", "text/plain", "POST only\n", {{"Allow", "POST"}});
        return;
    }
    if (connection.admin_access_denied())
        return;
    // Without a session there is nothing to drop, and the answer is the same 204.
    if (const std::shared_ptr<CHTTPSessionParam>& session = connection.session()) {
        std::shared_ptr<CClassicUserProvider> dropped;  // freed after the lock is released
        std::unique_lock<std::shared_mutex> guard(session->lock);
        // The move leaves the session's pointer null, so a repeated request does no harm; another
        // holder of the shared pointer keeps its object.
        dropped = std::move(session->workingDirectory);
    }
    connection.send_answer(204, "No Content", "", "");
}

// The key "location" is what makes FillTemplate adapt the scheme.
void ServeWsdl(DravoHTTP& connection) { ServePage(connection, "/Server Pages/mxserver.wsdl", "location"); }

}  // namespace marlox
