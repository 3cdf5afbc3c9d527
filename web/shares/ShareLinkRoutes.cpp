/*
 * Answers requests under /s/, where a visitor opens, lists, downloads, zips or adds to what a user
 * has shared. ServeShareLink turns away throttled clients and malformed addresses, then either
 * reads a posted password form whole or goes straight on; both ways meet in ServeVisit. That
 * checks in turn the token, the link's state, its creator, the password and the item, and a check
 * that fails sends its answer and ends the visit. Paths are looked up in the creator's tree, while
 * permissions are decided for the link's own principal. Page bodies and transfer objects are
 * handed to the connection, because they outlast the call.
 */
#include "web/shares/ShareLinkRoutes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <utility>

#include "http/CFlashUpload.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "users/shares/ShareLinks.h"
#include "web/CHTTPListener.h"
#include "web/CWebZip.h"
#include "web/DravoHTTP.h"
#include "web/auth/AdminPassword.h"
#include "web/auth/SignInThrottle.h"
#include "web/dav/WriteCheck.h"
#include "web/files/Download.h"
#include "web/files/FileOperations.h"
#include "web/files/Thumbnail.h"
#include "web/files/Upload.h"
#include "web/pages/ServerPages.h"

namespace marlox {

namespace {

// Used for routing and for splitting the path. The form's action, the preview address, the
// cookie's path and the redirect spell "/s/" out themselves, so a change here has to be made there
// too.
constexpr std::string_view kPrefix = "/s/";
// One name serves all links; the cookie's Path attribute keeps the values of different links apart
// in the browser.
constexpr std::string_view kUnlockCookie = "mxlink";

// The texts of the answers that are not the visitor page, by language (en, fr).
struct ShareText {
    const char* key;
    const char* en;
    const char* fr;
};
// SendMessage builds its keys as a name plus "Title" and "Text", so a message name needs both rows
// here.
constexpr ShareText kTexts[] = {
    {"unknownTitle", "This link does not exist", "Ce lien n’existe pas"},
    {"unknownText", "Check that the address was copied whole, or ask the person who sent it for it again.",
     "Vérifiez que l’adresse a été copiée en entier, ou redemandez-la à la personne qui vous l’a envoyée."},
    {"removedTitle", "This link was removed", "Ce lien a été supprimé"},
    {"removedText", "The person who shared it stopped sharing. Ask them for a new link if you still need it.",
     "La personne qui l’a partagé a arrêté le partage. Demandez-lui un nouveau lien s’il vous le faut encore."},
    {"expiredTitle", "This link has expired", "Ce lien a expiré"},
    {"expiredText", "It could be used until a date that has passed. Ask the person who sent it for a new link.",
     "Il était valable jusqu’à une date désormais passée. Demandez un nouveau lien à la personne qui l’a envoyé."},
    {"usedupTitle", "This link has been used up", "Ce lien a été utilisé jusqu’au bout"},
    {"usedupText", "It could be downloaded a set number of times, and that number has been reached.",
     "Il pouvait servir à un nombre donné de téléchargements, et ce nombre est atteint."},
    {"stoppedTitle", "This link no longer works", "Ce lien ne fonctionne plus"},
    {"stoppedText", "The person who shared it may no longer share this item, or it is no longer there.",
     "La personne qui l’a partagé ne peut plus partager cet élément, ou il n’existe plus."},
    {"missingTitle", "Nothing here", "Rien ici"},
    {"missingText", "This item is not in the shared folder, or this link does not let you open it.",
     "Cet élément n’est pas dans le dossier partagé, ou ce lien ne permet pas de l’ouvrir."},
    {"waitTitle", "Too many attempts", "Trop de tentatives"},
    {"waitText", "Wait a minute, then try again.", "Patientez une minute, puis réessayez."},
    {"passwordTitle", "This link is protected by a password", "Ce lien est protégé par un mot de passe"},
    {"passwordText", "Enter the password that the person who shared it gave you.",
     "Saisissez le mot de passe que vous a donné la personne qui l’a partagé."},
    {"passwordLabel", "Password", "Mot de passe"},
    {"passwordOpen", "Open", "Ouvrir"},
    {"passwordWrong", "Wrong password. Try again.", "Mot de passe incorrect. Réessayez."},
    {"existsText", "A file of this name is already there; a link never replaces one.",
     "Un fichier de ce nom existe déjà ; un lien n’en remplace jamais."},
};

// The language is told by its first letter alone, which is enough for the two values ShareLanguage
// returns. An unknown key gives an empty text and no error, so a misspelt key shows up as a blank
// on the page.
const char* Text(const char* language, std::string_view key) {
    for (const ShareText& text : kTexts) {
        if (key == text.key)
            return language[0] == 'f' ? text.fr : text.en;
    }
    return "";
}

// Without the header ShareLanguage gets an empty view and settles on English.
const char* LanguageOf(const DravoHTTP& connection) {
    const http_header_option* accept = connection.request.FindHeader("Accept-Language");
    return ShareLanguage(accept != nullptr ? accept->value : std::string_view());
}

// A short page of its own: a title, a sentence and, for the password, its form.
std::string MessagePage(const char* language, std::string_view titleKey, std::string_view textKey,
                        std::string_view form = {}) {
    std::string page = "<!DOCTYPE html>\n<html lang=\"";
    page += language;
    page +=
        "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<meta name=\"robots\" content=\"noindex\"><title>";
    page += HtmlEscaped(Text(language, titleKey));
    page +=
        "</title><link rel=\"icon\" href=\"/marlox.svg\" type=\"image/svg+xml\"><link rel=\"stylesheet\" "
        "href=\"/mx-style.css\"></head><body class=\"share-message\"><main><section class=\"card\"><h1>";
    page += HtmlEscaped(Text(language, titleKey));
    page += "</h1><p>";
    page += HtmlEscaped(Text(language, textKey));
    page += "</p>";
    // The form is markup and goes in as it is, unlike the title and the text, so whoever builds it
    // has to escape the texts inside it.
    page += form;
    page += "</section></main></body></html>\n";
    return page;
}

void SendPage(DravoHTTP& connection, int code, const char* reason, std::string page,
              std::initializer_list<http_header_option> lines = {}) {
    // The page moves into the connection before send_answer is handed it, so the bytes don't
    // depend on this function's parameter staying alive.
    connection.textBody = std::move(page);
    connection.send_answer(code, reason, "text/html; charset=utf-8", connection.textBody, lines);
}

// The name picks both texts: "usedup" gives "usedupTitle" and "usedupText".
void SendMessage(DravoHTTP& connection, int code, const char* reason, const char* name) {
    const char* language = LanguageOf(connection);
    SendPage(connection, code, reason, MessagePage(language, std::string(name) + "Title", std::string(name) + "Text"));
}

// A first visit and a wrong password get the same 403 page; wrong just adds the alert line above
// the field.
void SendPasswordPage(DravoHTTP& connection, const std::string& token, bool wrong) {
    const char* language = LanguageOf(connection);
    std::string form = "<form method=\"post\" action=\"/s/" + token + "\" class=\"share-password\">";
    if (wrong) {
        form += "<p class=\"message error\" role=\"alert\">";
        form += HtmlEscaped(Text(language, "passwordWrong"));
        form += "</p>";
    }
    form += "<label for=\"share-password\">";
    form += HtmlEscaped(Text(language, "passwordLabel"));
    form +=
        "</label> <input type=\"password\" id=\"share-password\" name=\"password\" autocomplete=\"current-password\" "
        "required autofocus> <button type=\"submit\">";
    form += HtmlEscaped(Text(language, "passwordOpen"));
    form += "</button></form>";
    SendPage(connection, 403, "Forbidden", MessagePage(language, "passwordTitle", "passwordText", form));
}

// Gives the throttle a number for an attempt in place of the token or password text. Multiplying
// the first hash makes the order count, so that (a, b) and (b, a) don't simply give the same
// result.
uint64_t Digest(std::string_view a, std::string_view b) {
    const size_t first = std::hash<std::string_view>{}(a);
    return (static_cast<uint64_t>(first) * 1000003U) ^ std::hash<std::string_view>{}(b);
}

// What one request of a link's visitor is about, gathered once.
struct Visit {
    DravoHTTP& connection;
    std::string token;
    std::string rest;
    ShareLink link;
    std::shared_ptr<CUser> creator;
    std::shared_ptr<const VfsNode> root;
    Principal who;

    ShareUse Use(const char* action, std::string path) const {
        return ShareUse{ShareClockNow(), connection.client_address(), action, std::move(path)};
    }
};

// The creator, when he may still share: a named user, and the setting allows him.
std::shared_ptr<CUser> SharingCreator(DravoHTTP& connection, const ShareLink& link, ShareSetting setting) {
    const std::shared_ptr<CUserProvider>& directory = connection.directory();
    if (!directory || link.creator.empty() || setting == SHARING_NOBODY)
        return nullptr;
    std::shared_ptr<CUser> user;
    {
        // The directory's mutex is held for the lookup alone; the shared pointer keeps the user
        // alive after it is released.
        std::lock_guard<std::mutex> guard(directory->Mutex());
        user = directory->FindUserByName(link.creator.c_str());
    }
    if (!user || user->GetUserName().empty())
        return nullptr;
    if (setting == SHARING_ADMINISTRATORS && !user->HasRight("Admin"))
        return nullptr;
    return user;
}

// An empty password is refused before the comparison, so submitting a blank form can't unlock a
// link, whatever the stored text is.
bool PasswordMatches(const ShareLink& link, std::string_view password) {
    return !password.empty() && AdminPasswordMatches(link.password, password);
}

// The visitor page: the template with the link's facts for its script (mx-link.js).
void SendVisitorPage(Visit& visit, const VfsEffective& item) {
    DravoHTTP& connection = visit.connection;
    const ShareLink& link = visit.link;
    std::string name = link.path;
    // Trailing slashes go first, or the last element would be empty: "/docs/reports/" becomes
    // "/docs/reports", whose last slash is at 5, and the name is "reports". A share of the whole
    // tree ("/") leaves no name and takes the creator's display name instead.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    name = name.substr(name.rfind('/') + 1);
    if (name.empty())
        name = visit.creator->GetDisplayName();
    const std::string sharer = visit.creator->GetDisplayName();
    // The script gets a yes or no for the password, not the text itself. An empty rest is given as
    // "/", the shared item's own place.
    std::string info =
        "{\"token\":" + JsonString(visit.token) + ",\"name\":" + JsonString(name) +
        ",\"folder\":" + (link.folder ? "true" : "false") + ",\"mode\":" + JsonString(ShareModeName(link.mode)) +
        ",\"sharer\":" + JsonString(sharer) + ",\"expires\":" + std::to_string(link.expires) +
        ",\"maxDownloads\":" + std::to_string(link.maxDownloads) + ",\"downloads\":" + std::to_string(link.downloads) +
        ",\"path\":" + JsonString(visit.rest.empty() ? "/" : visit.rest) + ",\"size\":" + std::to_string(item.size) +
        ",\"password\":" + (link.password.empty() ? "false" : "true") + "}";
    const char* language = LanguageOf(connection);
    const bool french = language[0] == 'f';
    std::string description;
    if (link.mode == SHARE_MODE_UPLOAD_ONLY)
        description = french ? sharer + " vous demande des fichiers." : sharer + " asks you for files.";
    else if (link.folder)
        description = french ? "Dossier partagé par " + sharer : "Folder shared by " + sharer;
    else
        description = french ? "Fichier partagé par " + sharer : "File shared by " + sharer;
    // A file link's picture for the messaging apps that show a preview of the address; not for a
    // link behind a password (the picture would show what the password guards).
    std::string image;
    if (!link.folder && link.password.empty() && link.mode != SHARE_MODE_UPLOAD_ONLY &&
        ThumbnailSourceOf(item.realPath) >= 0) {
        const std::string address = (connection.IsTls() ? "https://" : "http://") + connection.server_address() +
                                    "/s/" + visit.token + "?thumb";
        image = "<meta property=\"og:image\" content=\"" + HtmlEscaped(address) + "\">";
    }
    // The title, description and JSON are escaped here because they are plain text to the page;
    // the image field is a finished tag whose address was escaped above, and escaping it again
    // would print it as text.
    const PageFields fields{
        {"share_og_image", image},
        {"share_title", HtmlEscaped(name)},
        {"share_description", HtmlEscaped(description)},
        {"share_info", HtmlEscaped(info)},
        {"share_lang", language},
    };
    ServeTemplate(connection, fields, "/Server Pages/ShareLink.html");
}

// The folder's entries for the visitor page's script.
void SendListing(Visit& visit, std::string& path) {
    DravoHTTP& connection = visit.connection;
    VfsCursor cursor;
    VfsListing listing;
    // The filter is built for the link's principal, so the listing follows the link's permissions
    // and not those of the creator whose tree is read.
    const ListingFilter filter(visit.who, ListingFilter::FOR_BROWSING);
    if (!cursor.ListFolder(path, *visit.root, listing, VfsCursor::LISTING_FULL, &filter)) {
        SendMessage(connection, 404, "Not Found", "missing");
        return;
    }
    std::string& body = connection.textBody;
    body = "{\"entries\":[";
    bool first = true;
    for (const auto& [entryName, entry] : listing) {
        // Names that CFlashUpload marks as temporary are left out, so a visitor doesn't see an
        // upload's working file as an entry.
        if (entryName.empty() || CFlashUpload::IsTemporaryName(entryName))
            continue;
        if (!first)
            body += ',';
        // Cleared after the skip above, not at the top of the loop: when the first entry is
        // skipped, the next one still starts the array without a leading comma.
        first = false;
        body += "{\"name\":" + JsonString(entryName) + ",\"folder\":" + (entry.fileType == 1 ? "true" : "false") +
                ",\"size\":" + std::to_string(entry.size) + ",\"mtime\":" + std::to_string(entry.mtime) + "}";
    }
    body += "]}";
    connection.send_answer(200, "OK", "application/json", body, {{"Cache-Control", "no-store"}});
}

// Runs its refusals from the request's origin through the taken name, the target and the lock to
// the use record, and creates the upload object last, so a refused request leaves nothing to undo.
// The caller has made sure that the share store exists and that the path names something below a
// shared folder.
void ServeUploadThroughLink(Visit& visit, std::string& path) {
    DravoHTTP& connection = visit.connection;
    if (connection.foreign_origin_refused())
        return;
    VfsCursor cursor;
    std::string target;
    // Resolve succeeding is the failure case here: the name exists already.
    if (cursor.Resolve(path, *visit.root)) {
        // A link never replaces anything: the name is taken.
        connection.textBody = Text(LanguageOf(connection), "existsText");
        connection.send_answer(409, "Conflict", "text/plain; charset=utf-8", connection.textBody);
        return;
    }
    // An empty target means that no upload may go there for this principal.
    target = NewUploadTarget(path, *visit.root, cursor, visit.who);
    if (target.empty()) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
        connection.send_forbidden_and_close();
        return;
    }
    // A WebDAV lock on the folder keeps a visitor's new file out (a visitor holds no lock token);
    // the answer names the locked folder by the link's URL, not by its place in the creator's tree.
    if (const LockVerdict verdict = MayWrite(connection, connection.request.path, target, WRITE_MEMBER); !verdict) {
        SendLockRefusal(connection, verdict);
        return;
    }
    ShareLinks& store = *GetShareLinks();
    // The false leaves the download count alone; an upload is noted as a use, but it doesn't eat
    // into the link's download limit. When the store refuses the record, no upload begins.
    if (!store.RecordUse(visit.token, visit.Use("upload", visit.rest), false)) {
        connection.send_forbidden_and_close();
        return;
    }
    auto* upload = new CFlashUpload(connection, std::move(target));
    upload->SetMapping(cursor.effective.Mapped());
    // Ownership passes to the connection before Start, so the raw pointer must not be deleted
    // here, not even when Start fails.
    connection.handlerObject.reset(upload);
    if (upload->Start() != 0) {
        ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD_FAILED);
        connection.RequestDestroy();
    }
}

// postedPassword is null unless the password form was read. A pointer to an empty string still
// counts as an attempt and is answered as a wrong password.
void ServeVisit(Visit& visit, const std::string* postedPassword);

// The password form's POST: its body is read whole, then the visit goes on with it.
class CShareLinkForm final : public CHTTPService {
public:
    explicit CShareLinkForm(DravoHTTP& connection) : connection_(connection) {}
    // Hands form_event over as the callback for the read. The connection owns this object
    // (shareForm), which keeps it there until the body has arrived.
    void Start() override { connection_.read_full_request(&CShareLinkForm::form_event, this); }

private:
    void form_event(IoPacket*, uint64_t, bool) {
        const std::string_view request = connection_.full_request();
        const auto head = static_cast<size_t>(connection_.head_length());
        // The full request holds the head and the body in one buffer. If nothing follows the head,
        // the body is empty and so is the password.
        std::string_view body = request.size() > head ? request.substr(head) : std::string_view();
        connection_.end_of_body();
        std::string password;
        // Splits at "&" before decoding, so an encoded "%26" inside the password doesn't cut it
        // short. From "a=1&password=x%20y" the second field matches, the text after its 9
        // characters "password=" is "x%20y", and decoding gives "x y". The first password field
        // wins.
        while (!body.empty()) {
            const size_t amp = body.find('&');
            const std::string_view field = body.substr(0, amp);
            body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
            if (field.substr(0, 9) == "password=") {
                password = std::string(field.substr(9));
                UrlDecode(password);
                break;
            }
        }
        // The request's path and query are as the dispatcher decoded them.
        std::string token;
        std::string rest;
        // The result needs no check, since ServeShareLink accepted this same path before it made
        // the form.
        SplitSharePath(connection_.request.path, token, rest);
        Visit visit{connection_, std::move(token), std::move(rest), {}, {}, {}, {}};
        ServeVisit(visit, &password);
    }

    DravoHTTP& connection_;
};

// Everything after the token was found live: the creator, the password, then the item.
void ServeVisit(Visit& visit, const std::string* postedPassword) {
    DravoHTTP& connection = visit.connection;
    const std::shared_ptr<ShareLinks>& store = GetShareLinks();
    SignInThrottle& throttle = SignInThrottle::Instance();
    // This clock serves the throttle; a link's expiry and its use records go by ShareClockNow.
    const int64_t now = connection.listener().Now();
    const std::string& client = connection.client_address();
    // Find fills visit.link, which the rest of the function reads through a reference. An unknown
    // token counts as a failed attempt, so trying out tokens runs into the throttle's wait.
    if (!store || !store->Find(visit.token, visit.link)) {
        throttle.Failed(client, Digest(visit.token, ""), now);
        SendMessage(connection, 404, "Not Found", "unknown");
        return;
    }
    const ShareLink& link = visit.link;
    switch (link.StateAt(ShareClockNow())) {
        case SHARE_REMOVED:
            SendMessage(connection, 410, "Gone", "removed");
            return;
        case SHARE_EXPIRED:
            SendMessage(connection, 410, "Gone", "expired");
            return;
        case SHARE_USED_UP:
            SendMessage(connection, 410, "Gone", "usedup");
            return;
        case SHARE_LIVE:
            break;
    }
    visit.creator = SharingCreator(connection, link, store->Setting());
    // A creator who may not share and one without a file system both end as a null root and get
    // the same answer.
    visit.root = visit.creator ? visit.creator->GetFileSystem() : nullptr;
    if (!visit.root) {
        SendMessage(connection, 403, "Forbidden", "stopped");
        return;
    }
    // From here on Decide is asked about this principal, built from the token and the mode. The
    // creator's own rights don't pass to the visitor.
    visit.who = ShareLinkPrincipal(visit.token, link.mode);

    if (!link.password.empty()) {
        const http_request& request = connection.request;
        const http_header_option* cookie = request.FindHeader("Cookie");
        const std::string_view given =
            cookie != nullptr ? CookieValue(cookie->value, kUnlockCookie) : std::string_view();
        // Computed anew from the stored password, so changing a link's password makes the cookies
        // given out before it stop matching.
        const std::string expected = UnlockValue(visit.token, link.password);
        // Compared in constant time, and only when the lengths agree (an absent cookie has no bytes).
        bool unlocked =
            given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
        if (!unlocked) {
            // A posted password goes before one in the query. The query's unlocks this one request
            // and sets no cookie, so a client that uses it has to send it each time.
            const auto inQuery = request.parameters.find(std::string_view("password"));
            const std::string* password = postedPassword;
            if (password == nullptr && inQuery != request.parameters.end())
                password = &inQuery->second;
            if (password == nullptr) {
                SendPasswordPage(connection, visit.token, false);
                return;
            }
            if (!PasswordMatches(link, *password)) {
                // The digest covers the token and the password tried, so different guesses on one
                // link reach the throttle as different numbers.
                throttle.Failed(client, Digest(visit.token, *password), now);
                SendPasswordPage(connection, visit.token, true);
                return;
            }
            unlocked = true;
            // Answers with a redirect, not with the page: the 303 makes the browser fetch the link
            // by GET with its new cookie, and a reload then doesn't post the password again.
            if (postedPassword != nullptr) {
                // The form unlocks the link in this browser, then shows it.
                store->RecordUse(visit.token, visit.Use("unlock", ""), false);
                // The path limits the cookie to this link and what lies below it. Without a
                // lifetime it ends with the browser session.
                std::string set = std::string(kUnlockCookie) + "=" + UnlockValue(visit.token, link.password) +
                                  "; Path=/s/" + visit.token + "; HttpOnly; SameSite=Lax";
                // Browsers don't send a Secure cookie back over plain HTTP, so setting it there
                // would bring the password form up again on each request.
                if (connection.IsTls())
                    set += "; Secure";
                const std::string location = "/s/" + visit.token;
                connection.start_response(303, "See Other");
                connection.add_header("Location", location);
                connection.add_header("Set-Cookie", set);
                connection.add_header("Cache-Control", "no-store");
                connection.add_content_length(0);
                connection.send_header(true);
                return;
            }
        }
    }

    http_request& request = connection.request;
    std::string path = link.path;
    if (!visit.rest.empty()) {
        // Joins without a double slash: "/docs/" and "/a.txt" give "/docs/a.txt", and a share of
        // "/" takes the rest alone, "/a.txt" and not "//a.txt".
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        path = path == "/" ? visit.rest : path + visit.rest;
    }
    const std::string_view query = request.query;
    const bool zip = QueryHasFlag(query, "zip");
    // A POST with the zip flag carries a selection for the ZIP and goes on to the folder branch;
    // any other POST is an upload.
    if (request.method == "POST" && !zip) {
        // An upload needs a name below a shared folder; a POST to the link itself or to a file
        // link has none.
        if (visit.rest.empty() || !link.folder) {
            SendMessage(connection, 403, "Forbidden", "missing");
            return;
        }
        ServeUploadThroughLink(visit, path);
        return;
    }
    VfsCursor cursor;
    if (!visit.rest.empty()) {
        // The item itself must still be there for the creator: a folder taken away from him
        // ends the link, whatever lies below.
        std::string item = link.path;
        if (!cursor.Resolve(item, *visit.root)) {
            SendMessage(connection, 403, "Forbidden", "stopped");
            return;
        }
    }
    // Reuses the cursor, so that effective now describes the requested path and no longer the
    // shared item checked above. The decisions below rest on this.
    if (!cursor.Resolve(path, *visit.root)) {
        // The item itself gone is the link's end; a path below it is only missing.
        SendMessage(connection, visit.rest.empty() ? 403 : 404, visit.rest.empty() ? "Forbidden" : "Not Found",
                    visit.rest.empty() ? "stopped" : "missing");
        return;
    }
    if (cursor.effective.fileType == 1) {
        // The link was made for a file, but a folder now stands at its path; it isn't opened under
        // a link that never covered a folder.
        if (!link.folder) {
            SendMessage(connection, 403, "Forbidden", "stopped");
            return;
        }
        if (zip) {
            // Permission comes before the use record, so a refused ZIP doesn't cost the link one
            // of its downloads.
            if (!Decide(visit.who, ACCESS_LIST, cursor.effective)) {
                SendMessage(connection, 403, "Forbidden", "missing");
                return;
            }
            // The true counts the ZIP against the limit. StateAt found the link live earlier, but
            // another visitor may have taken the last download since, so the store's answer is the
            // one that decides.
            if (!store->RecordUse(visit.token, visit.Use("zip", visit.rest), true)) {
                SendMessage(connection, 410, "Gone", "usedup");
                return;
            }
            auto* download = new CWebZip(connection);
            connection.zipDownload.reset(download);
            download->StartForShareLink(visit.root, visit.who, path);
            return;
        }
        if (QueryHasFlag(query, "list")) {
            if (!Decide(visit.who, ACCESS_LIST, cursor.effective)) {
                SendMessage(connection, 403, "Forbidden", "missing");
                return;
            }
            SendListing(visit, path);
            return;
        }
        // Just opening the link itself is noted as a use; walking through its subfolders isn't.
        if (visit.rest.empty())
            store->RecordUse(visit.token, visit.Use("open", ""), false);
        SendVisitorPage(visit, cursor.effective);
        return;
    }
    // A file.
    if (IsThumbnailQuery(query) && (request.method == "GET" || request.method == "HEAD")) {
        // Its picture (web/files/Thumbnail.h) for the page and the messaging apps' preview:
        // read as the file is, neither counted nor audited.
        const AccessDecision read = Decide(visit.who, ACCESS_READ, cursor.effective);
        if (!read || cursor.effective.realPath.empty()) {
            SendMessage(connection, 403, "Forbidden", "missing");
            return;
        }
        ServeThumbnailOf(connection, cursor.effective);
        return;
    }
    // The bare address of a file link shows the visitor page, and "?download" on it fetches the
    // bytes. A file inside a shared folder skips this page and is sent directly.
    if (visit.rest.empty() && !link.folder && !QueryHasFlag(query, "download")) {
        store->RecordUse(visit.token, visit.Use("open", ""), false);
        SendVisitorPage(visit, cursor.effective);
        return;
    }
    const AccessDecision read = Decide(visit.who, ACCESS_READ, cursor.effective);
    if (!read || cursor.effective.realPath.empty()) {
        // The reason goes to the trace alone; the visitor gets the same "missing" text as for
        // other items the link doesn't open.
        MX_TRACE("%s\n", RefusalText(visit.who, read).c_str());
        SendMessage(connection, 403, "Forbidden", "missing");
        return;
    }
    // A whole download counts (a HEAD or a Range request does not).
    if (request.method == "GET" && request.FindHeader("Range") == nullptr) {
        // Recorded before the first byte is sent, so a download that would pass the limit is
        // refused while a proper 410 can still be sent.
        if (!store->RecordUse(visit.token, visit.Use("download", visit.rest), true)) {
            SendMessage(connection, 410, "Gone", "usedup");
            return;
        }
    }
    // This one result leaves the answer to the caller, so nothing else may be sent after the call.
    if (SendResolvedFile(connection, cursor, false) == CHTTP::SEND_FILE_NOT_FOUND)
        SendMessage(connection, 404, "Not Found", "missing");
}

}  // namespace

// Splits "/s/abc/docs/a.txt/" into token "abc" and rest "/docs/a.txt"; "/s/abc" and "/s/abc/" both
// give an empty rest. A rest that isn't empty starts with a slash and doesn't end with one, which
// the joining in ServeVisit relies on. On false the rest is empty, but the token may be set.
bool SplitSharePath(std::string_view path, std::string& token, std::string& rest) {
    token.clear();
    rest.clear();
    if (path.substr(0, kPrefix.size()) != kPrefix)
        return false;
    path.remove_prefix(kPrefix.size());
    const size_t slash = path.find('/');
    token = std::string(path.substr(0, slash));
    if (token.empty())
        return false;
    if (slash == std::string_view::npos)
        return true;
    std::string_view tail = path.substr(slash);
    if (tail.size() > 1 && tail.back() == '/')
        tail.remove_suffix(1);
    if (tail == "/")
        return true;
    // Every element of the rest is a plain name.
    size_t start = 1;
    // Runs one step past the end so that the last element is checked too: in "/a/b" the slash at 2
    // closes "a" and the end at 4 closes "b".
    for (size_t i = 1; i <= tail.size(); ++i) {
        if (i < tail.size() && tail[i] != '/')
            continue;
        const std::string_view element = tail.substr(start, i - start);
        // The rest is appended to the shared path, so a ".." would lead out of the shared folder.
        // The path arrives decoded, so an encoded one is caught as well. An empty element comes
        // from a double slash.
        if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string_view::npos) {
            rest.clear();
            return false;
        }
        start = i + 1;
    }
    rest = std::string(tail);
    return true;
}

// Looks at names and ignores values: "a=1&zip" and "zip=0" both have the flag zip, "zipped=1"
// doesn't.
bool QueryHasFlag(std::string_view query, std::string_view flag) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        field = field.substr(0, field.find('='));
        if (field == flag)
            return true;
    }
    return false;
}

// Returns a view into the header, valid as long as the header's text is. From "a=1; mxlink=ab12"
// it gives "ab12". The first cookie of the name wins, and a missing one gives an empty view.
std::string_view CookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t semicolon = header.find(';');
        std::string_view pair = header.substr(0, semicolon);
        header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        // The size test keeps the index after the name in range, and the "=" there rejects longer
        // names: "mxlinks=1" isn't taken for mxlink.
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            std::string_view value = pair.substr(name.size() + 1);
            // The session cookie's own form runs on after a blank ("session=ID path=/").
            return value.substr(0, value.find(' '));
        }
    }
    return std::string_view();
}

// The cookie value that proves the password was given: an HMAC-SHA256 over token and password, so
// neither can be read from it.
std::string UnlockValue(std::string_view token, std::string_view password) {
    // Made once, on first use, and kept for the life of the process; cookies from an earlier run
    // don't match a new key, and their visitors are asked for the password again.
    static const std::array<unsigned char, 32> key = [] {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            bytes.fill(0);  // no unlock then matches a guess better than any other value
        return bytes;
    }();
    std::string message(token);
    // Marks where the token ends: without it, "ab" with "c" and "a" with "bc" would be the same
    // message.
    message += '\n';
    message += password;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length) == nullptr)
        return std::string(64, 'x');
    static constexpr char kHex[] = "0123456789abcdef";
    std::string value;
    // Two digits a byte, high half first: 0xa7 becomes "a7". The 32 bytes of SHA-256 give 64
    // characters, the length a cookie must have to be compared at all.
    for (unsigned int i = 0; i < length; ++i) {
        value += kHex[mac[i] >> 4];
        value += kHex[mac[i] & 15];
    }
    return value;
}

// Takes the first fr or en in the header's order and doesn't weigh the q values:
// "de-DE,fr;q=0.8,en;q=0.9" gives "fr".
const char* ShareLanguage(std::string_view acceptLanguage) {
    for (size_t i = 0; i + 1 < acceptLanguage.size(); ++i) {
        // A language starts at the beginning or after a comma or blank, so the region in "de-FR"
        // isn't read as French.
        if (i != 0 && acceptLanguage[i - 1] != ',' && acceptLanguage[i - 1] != ' ')
            continue;
        // Setting this bit turns ASCII capitals into small letters, so "FR" matches too.
        const char a = static_cast<char>(acceptLanguage[i] | 0x20);
        const char b = static_cast<char>(acceptLanguage[i + 1] | 0x20);
        const bool ends = i + 2 == acceptLanguage.size() || acceptLanguage[i + 2] == '-' ||
                          acceptLanguage[i + 2] == ';' || acceptLanguage[i + 2] == ',';
        if (!ends)
            continue;
        if (a == 'f' && b == 'r')
            return "fr";
        if (a == 'e' && b == 'n')
            return "en";
    }
    return "en";
}

// Both kinds of quotes are replaced, so the result also fits inside an attribute. Escape a text
// once: a second pass would turn "&amp;" into "&amp;amp;".
std::string HtmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void ServeShareLink(DravoHTTP& connection) {
    // Set before the first possible answer, so the refusals below carry the mark as well.
    connection.set_share_answer(true);
    const int64_t now = connection.listener().Now();
    SignInThrottle& throttle = SignInThrottle::Instance();
    const std::string& client = connection.client_address();
    // A client that has to wait is turned away before its token is looked at, so even a right
    // token or password tells it nothing until the wait is over.
    if (const int64_t wait = throttle.RetryAfter(client, now); wait > 0) {
        const std::string seconds = std::to_string(wait);
        SendPage(connection, 429, "Too Many Requests", MessagePage(LanguageOf(connection), "waitTitle", "waitText"),
                 {{"Retry-After", seconds}});
        return;
    }
    std::string token;
    std::string rest;
    // A malformed address gets the same 404 as an unknown token and counts as a failed attempt
    // too; the store isn't asked about it.
    if (!SplitSharePath(connection.request.path, token, rest) || !ShareLinks::IsTokenText(token)) {
        throttle.Failed(client, Digest(token, rest), now);
        SendMessage(connection, 404, "Not Found", "unknown");
        return;
    }
    const http_request& request = connection.request;
    if (request.method == "POST" && rest.empty() && !QueryHasFlag(request.query, "zip")) {
        // The password form (the only POST to the link itself but a ZIP's selection).
        auto* form = new CShareLinkForm(connection);
        // The body may arrive after this function has returned, so the connection has to own the
        // form before the read starts. No Visit is kept for it; the form builds its own later.
        connection.shareForm.reset(form);
        form->Start();
        return;
    }
    Visit visit{connection, std::move(token), std::move(rest), {}, {}, {}, {}};
    ServeVisit(visit, nullptr);
}

// The prefix makes these rows win over the general GET, HEAD and POST rows for paths under "/s/",
// whichever were added first.
void AddShareLinkRoutes(RouteTable& table) {
    table.AddMethod("GET", &ServeShareLink, kPrefix);
    table.AddMethod("HEAD", &ServeShareLink, kPrefix);
    table.AddMethod("POST", &ServeShareLink, kPrefix);
}

}  // namespace marlox
