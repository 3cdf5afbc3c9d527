// The operations of the administration service. soapcpp2 declares them (soapStub.h)
// from the service definition mxserver.gsoap; the dispatcher calls them with the engine's
// context, whose AdminContext gives them the connection, session, listener and directories.
//
// Every operation returns 0 (the response is sent), SOAP_EOF (-1: the library answers with its
// generic fault), a fault of its own (a value the operation reads is missing from the request)
// or SoapEngine::kStop (the administrator check refused the call and has already answered).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/AdminContext.h"
#include "admin/FolderAnswer.h"
#include "admin/SoapEngine.h"
#include "config/CLoadConfig.h"
#include "messages/Report.h"
#include "soapH.h"
#include "users/shares/ShareLinks.h"
#include "web/auth/AdminPassword.h"

using marlox::AdminContext;
using marlox::AdminDirectory;
using marlox::AdminFolderAbilities;
using marlox::AdminFolderEntries;
using marlox::AdminListingEntry;
using marlox::AdminRights;
using marlox::AdminUser;
using marlox::CLoadConfig;
using marlox::FolderAnswer;
using marlox::kNumRights;
using marlox::SoapEngine;

namespace {

constexpr int kRightsItems = 15;

AdminContext& Admin(soap* context) { return SoapEngine::Of(context).admin(); }

// The request lacks an element the operation reads: a client fault, nothing is read or changed.
int MissingValue(soap* context, const char* text) { return soap_sender_fault(context, text, nullptr); }

// The prologue of the operations reserved to the administrator: true when the caller was
// refused (the 401 answer has already been sent).
bool Refused(soap* context) { return Admin(context).admin_access_denied(); }

// A value the operation would store but that config.ini could not hold or give back: a client
// fault, nothing is changed.
int RefusedValue(soap* context, const char* text) { return soap_sender_fault(context, text, nullptr); }

// A listing asked for by nobody: the fault's detail tells the pages which of the two cases it
// is, so that "no account" is said only when the server has none ("no-account"), and a
// visitor of a server without a guest account is asked to sign in ("sign-in").
int NoUser(soap* context) {
    if (!Admin(context).HasAnyUser()) {
        return soap_sender_fault(context, "No account is set up yet", "no-account");
    }
    return soap_sender_fault(context, "Sign in to see the files", "sign-in");
}

// Mapped folders are written with their index in the key; no tree comes near this many.
constexpr int kMaxMappingIndex = 999999999;

// The user name of the browser's sign-out: the sign-out page sends it with a dummy password so
// that the browser forgets the real credentials. No account may carry it.
constexpr const char* kSignOutName = "signout";

// Why the names of a user cannot be stored as given, or null when they can. The display name
// also names the user's section; a user name is compared with the name of Basic credentials,
// which cannot hold a colon, and must be unique to be signed in with.
const char* UserNamesProblem(AdminDirectory& directory, AdminUser& user, const std::string& displayName,
                             const std::string& userName, bool defaultUser) {
    if (!CLoadConfig::SectionNameFits("USER=" + displayName) || !CLoadConfig::StringFits("DisplayName", displayName))
        return "the display name is too long or holds a line break or a double quote";
    if (!defaultUser) {
        if (userName.empty())
            return "a user other than the default user needs a user name";
        if (userName == kSignOutName)
            return "the user name signout is reserved for signing out";
        if (userName.find(':') != std::string::npos || !CLoadConfig::StringFits("UserName", userName))
            return "the user name is too long or holds a colon";
    }
    for (AdminUser* other = directory.FirstUser(); other != nullptr; other = directory.NextUser()) {
        if (other == &user)
            continue;
        if (other->DisplayName() == displayName)
            return "another user has this display name";
        if (!defaultUser && other->UserName() == userName)
            return "another user has this user name";
    }
    return nullptr;
}

ns__fileinfo ToFileInfo(const AdminListingEntry& entry) {
    ns__fileinfo info;
    info.name = entry.name;
    info.filetype = entry.fileType;
    return info;
}

ns__completefileinfo ToCompleteFileInfo(const AdminListingEntry& entry) {
    ns__completefileinfo info;
    info.name = entry.name;
    info.realpath = entry.realPath;
    info.filetype = entry.fileType;
    bool inheritsAll = true;
    for (int i = 0; i < kRightsItems; ++i) {
        info.rights[i] = 0;
    }
    for (int i = 0; i < kNumRights; ++i) {
        info.rights[i] = entry.allowed[i] ? 1 : 0;
        if (entry.rightModes[i] == 0) {
            inheritsAll = false;
        }
    }
    info.inheritRights = inheritsAll ? 1 : 0;
    info.inheritedRealPath = entry.realPathMode;
    // Sent only when on, so that an answer about a mapping without it keeps its bytes. The
    // serialiser only reads the value.
    static int followsLinks = 1;
    info.followLinks = entry.followLinks ? &followsLinks : nullptr;
    static int withoutTrash = 1;
    info.deleteWithoutTrash = entry.deleteWithoutTrash ? &withoutTrash : nullptr;
    return info;
}

std::string DottedAddress(std::uint32_t address) {
    return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

}  // namespace

int ns__AddUser(soap* context, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser& user = directory.CreateUser();
        result = user.Id();
        user.SetDisplayName("New User");
        // The first user of a directory is the anonymous default user.
        if (directory.GetUserCount() == 1) {
            user.SetPassword(nullptr);
            user.SetUserName(std::string());
            directory.SetDefaultUser(&user);
        }
        return SOAP_OK;
    });
}

int ns__DeleteUser(soap* context, int userid, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    result = 0;
    return Admin(context).WithWorkingDirectory(
        [&](AdminDirectory& directory) { return directory.DeleteUser(userid) ? SOAP_OK : SOAP_EOF; });
}

int ns__ModifyUser(soap* context, int userid, ns__userinfo* info, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (info == nullptr) {
        return MissingValue(context, "ModifyUser needs the element info");
    }
    result = 0;
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        // Checked before anything changes: a refused request leaves the user as it was.
        if (const char* problem =
                UserNamesProblem(directory, *user, info->displayname, info->username, info->defaultuser != 0)) {
            return RefusedValue(context, problem);
        }
        // A named account without a password could not sign in (and must never be open).
        if (info->defaultuser == 0 && info->password.empty() && !user->HasStoredPassword()) {
            return RefusedValue(context, "a user with a user name needs a password");
        }
        user->SetDisplayName(info->displayname);
        user->SetUserName(info->username);
        if (!info->password.empty()) {
            user->SetPassword(info->password.c_str());
        }
        if (info->defaultuser != 0) {
            // A default user has neither password nor name.
            user->SetPassword(nullptr);
            user->SetUserName(std::string());
            directory.SetDefaultUser(user);
        } else if (directory.GetDefaultUser() == user) {
            directory.SetDefaultUser(nullptr);
        }
        return SOAP_OK;
    });
}

int ns__ListServerAddresses(soap* context, ns__serveraddresses& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    AdminContext& admin = Admin(context);
    const int port = admin.ListenerPort();
    const std::string portText = port == 80 ? std::string() : std::to_string(port);
    // Without a route to the internet there is no internet-facing address to list first.
    std::uint32_t internet = 0;
    if (admin.QueryInternetInterface(internet)) {
        result.addresses.push_back("http://" + DottedAddress(internet) + ":" + portText + "/");
    }
    for (const std::uint32_t address : admin.LocalAddresses()) {
        result.addresses.push_back("http://" + DottedAddress(address) + ":" + portText + "/");
    }
    return SOAP_OK;
}

int ns__ListUsers(soap* context, ns__ListUsersResponse& response) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* defaultUser = directory.GetDefaultUser();
        for (AdminUser* user = directory.FirstUser(); user != nullptr; user = directory.NextUser()) {
            ns__userinfo info;
            info.userid = user->Id();
            info.displayname = user->DisplayName();
            info.defaultuser = user == defaultUser ? 1 : 0;
            info.username = user->UserName();
            info.haspassword = user->HasPassword() ? 1 : 0;
            response.return_.users.push_back(std::move(info));
        }
        return SOAP_OK;
    });
}

int ns__GetFileListing(soap* context, std::string* path, ns__filelisting& result) {
    if (path == nullptr) {
        return MissingValue(context, "GetFileListing needs the element path");
    }
    AdminUser* user = Admin(context).currentUser();
    if (user == nullptr) {
        return NoUser(context);
    }
    // The user's own listing: what the access policy shows this user.
    std::vector<AdminListingEntry> entries;
    AdminFolderAbilities abilities;
    user->ListFolderWithRights(*path, entries, abilities);
    for (const AdminListingEntry& entry : entries) {
        result.listing.push_back(ToFileInfo(entry));
    }
    MX_TRACE("End listing\n\n");
    return SOAP_OK;
}

int ns__GetCompleteFileListing(soap* context, int userid, std::string* path, ns__completefilelisting& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (path == nullptr) {
        return MissingValue(context, "GetCompleteFileListing needs the element path");
    }
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        std::vector<AdminListingEntry> entries;
        user->ListFolder(*path, entries);
        for (const AdminListingEntry& entry : entries) {
            result.listing.push_back(ToCompleteFileInfo(entry));
        }
        return SOAP_OK;
    });
}

int ns__GetSystemFileListing(soap* context, std::string* path, ns__filelisting& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (path == nullptr) {
        return MissingValue(context, "GetSystemFileListing needs the element path");
    }
    // Clients send the host path after one slash of their own ("//home/ann", "/" for the list
    // of drives); the first character is dropped whatever it is.
    const std::string hostPath = path->empty() ? std::string() : path->substr(1);
    std::vector<AdminListingEntry> entries;
    Admin(context).ListSystemFolder(hostPath, entries);
    for (const AdminListingEntry& entry : entries) {
        result.listing.push_back(ToFileInfo(entry));
    }
    return SOAP_OK;
}

int ns__AddFileSystemModification(soap* context, int userid, std::string* path, ns__completefileinfo* fileinfo,
                                  int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (path == nullptr || fileinfo == nullptr) {
        return MissingValue(context, "AddFileSystemModification needs the elements path and fileinfo");
    }
    if (!CLoadConfig::StringFits("FSysMod_Path_", *path, kMaxMappingIndex) ||
        !CLoadConfig::StringFits("FSysMod_RealPath_path_", fileinfo->realpath, kMaxMappingIndex)) {
        return RefusedValue(context, "the path or the host path is too long to be saved");
    }
    // A mapped host path comes after one slash of the client's own ("//srv/share"): what is left
    // must be absolute, or it would be taken relative to the server's current folder. "/" alone
    // leaves no host path, like an empty text.
    if (fileinfo->inheritedRealPath == 0 && !fileinfo->realpath.empty()) {
        const std::string& text = fileinfo->realpath;
        const size_t start = text[0] == '/' ? 1 : 0;
        if (start < text.size() && text[start] != '/') {
            return RefusedValue(context, "the host path must be absolute (sent after one slash: //srv/share)");
        }
    }
    result = 0;
    const bool followLinks = fileinfo->followLinks != nullptr && *fileinfo->followLinks != 0;
    const bool withoutTrash = fileinfo->deleteWithoutTrash != nullptr && *fileinfo->deleteWithoutTrash != 0;
    AdminRights rights;
    if (fileinfo->inheritRights == 0) {
        std::array<bool, kNumRights> allowed{};
        for (int i = 0; i < kNumRights; ++i) {
            allowed[i] = fileinfo->rights[i] != 0;
        }
        rights = allowed;
    }
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        user->AddPathMapping(*path, fileinfo->realpath, fileinfo->inheritedRealPath, rights, followLinks, withoutTrash);
        return SOAP_OK;
    });
}

int ns__RemoveSystemModification(soap* context, int userid, std::string* path, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (path == nullptr) {
        return MissingValue(context, "RemoveSystemModification needs the element path");
    }
    result = 0;
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        user->RemovePathMapping(*path);
        return SOAP_OK;
    });
}

int ns__GetServerSettings(soap* context, ns__serversettings_& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    AdminContext& admin = Admin(context);
    std::uint32_t internet = 0;
    result.connectedToInternet = admin.QueryInternetInterface(internet) && internet != 0 ? 1 : 0;
    result.isIGDPresent = admin.DiscoverIgdStatus() > 0 ? 1 : 0;
    result.portRedirected = admin.PortRedirected();
    result.adminPort = admin.ListenerPort();
    const marlox::AdminSettings settings = admin.GetAdminSettings();
    result.adminRequireHttpAuth = settings.adminRequireHttpAuth;
    result.adminRequireLocalConnection = settings.adminRequireLocalConnection;
    // The password is never sent back.
    result.adminPassword.clear();
    return SOAP_OK;
}

int ns__SetServerSettings(soap* context, ns__serversettings* settings, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    if (settings == nullptr) {
        return MissingValue(context, "SetServerSettings needs the element settings");
    }
    if (settings->adminPort < 1 || settings->adminPort > 65535) {
        return RefusedValue(context, "adminPort must be a port number from 1 to 65535");
    }
    if (!CLoadConfig::StringFits("admin_password", settings->adminPassword)) {
        return RefusedValue(context, "adminPassword is too long to be saved");
    }
    if (settings->adminRequireLocalConnection == 0 && settings->adminRequireHttpAuth == 0) {
        return RefusedValue(context,
                            "administration from other computers needs a password: with adminRequireLocalConnection 0, "
                            "adminRequireHttpAuth must be 1, or anyone on the network could administer this server");
    }
    AdminContext& admin = Admin(context);
    marlox::AdminSettings next;
    next.adminPassword = settings->adminPassword;
    next.adminRequireHttpAuth = settings->adminRequireHttpAuth;
    next.adminRequireLocalConnection = settings->adminRequireLocalConnection;
    admin.SetAdminSettings(next);

    const int oldPort = admin.ListenerPort();
    if (settings->adminPort != oldPort && !admin.RestartListener(settings->adminPort)) {
        // Back to the old port; if that fails too the listener stays closed.
        admin.RestartListener(oldPort);
    }
    // Success in every case: connections already accepted stay open on the old port.
    result = 0;
    return SOAP_OK;
}

int ns__RedirectCurrentPort(soap* context, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    AdminContext& admin = Admin(context);
    result = admin.RedirectPort();
    admin.SetRedirectIfIGD(true);
    return SOAP_OK;
}

int ns__GetHttpsSettings(soap* context, ns__httpssettings& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    AdminContext& admin = Admin(context);
    result.fingerprint = admin.HttpsFingerprint();
    if (result.fingerprint.empty()) {
        return soap_receiver_fault(context, "HTTPS is not offered", nullptr);
    }
    result.redirectToHttps = admin.RedirectToHttps() ? 1 : 0;
    return SOAP_OK;
}

int ns__SetHttpsSettings(soap* context, int redirectToHttps, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    Admin(context).SetRedirectToHttps(redirectToHttps != 0);
    result = 0;
    return SOAP_OK;
}

int ns__SaveSettings(soap* context, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    AdminContext& admin = Admin(context);
    admin.CommitWorkingDirectory();
    if (!admin.SaveConfiguration()) {
        // The edits are live but config.ini was not written: the caller must know.
        return soap_receiver_fault(context, "config.ini could not be written", nullptr);
    }
    result = 0;
    return SOAP_OK;
}

namespace {

// The values of the GetFolder answer, for both serve functions: the library's (through
// ns__GetFolder) and the engine's (ServeGetFolder).
int ListFolderAnswer(soap* context, const std::string* path, FolderAnswer& result,
                     std::unique_ptr<AdminFolderEntries>* streamed = nullptr) {
    if (path == nullptr) {
        return MissingValue(context, "GetFolder needs the element path");
    }
    AdminContext& admin = Admin(context);
    AdminUser* user = admin.currentUser();
    if (user == nullptr) {
        return NoUser(context);
    }
    result.username = user->UserName();
    result.displayname = user->DisplayName();
    result.guestExists = admin.HasDefaultUser() ? 1 : 0;
    result.found = 0;
    result.canRead = result.canWrite = result.canCreateFolder = result.canDelete = 0;
    AdminFolderAbilities abilities;
    if (streamed == nullptr) {
        if (!user->ListFolderWithRights(*path, result.entries, abilities)) {
            return SOAP_OK;
        }
    } else {
        std::unique_ptr<AdminFolderEntries> entries = user->ListFolderEntries(*path, abilities);
        if (!entries) {
            return SOAP_OK;
        }
        if (entries->Count() >= AdminContext::kStreamedEntries) {
            // Written as the client reads it, by the connection (WebServiceHTTP).
            *streamed = std::move(entries);
        } else {
            result.entries.reserve(entries->Count());
            AdminListingEntry entry;
            while (entries->Next(entry)) {
                result.entries.push_back(std::move(entry));
            }
        }
    }
    result.found = 1;
    result.canRead = abilities.read ? 1 : 0;
    result.canWrite = abilities.write ? 1 : 0;
    result.canCreateFolder = abilities.createFolder ? 1 : 0;
    result.canDelete = abilities.deleteFiles ? 1 : 0;
    return SOAP_OK;
}

}  // namespace

// The operation as the generated dispatcher calls it; the engine serves GetFolder with
// ServeGetFolder, and this path stays the reference that PutFolder is tested against.
int ns__GetFolder(soap* context, std::string* path, ns__folder& result) {
    FolderAnswer answer;
    const int error = ListFolderAnswer(context, path, answer);
    if (error != SOAP_OK) {
        return error;
    }
    marlox::ToSoapFolder(answer, result);
    return SOAP_OK;
}

// The steps of the generated soap_serve_ns__GetFolder, with PutFolder in place of the generated
// serialiser. The answer holds no pointer that could be shared, so the library's multi-reference
// pass (soap_serialize) would find nothing to mark and is left out.
int marlox::ServeGetFolder(soap* context) {
    struct ns__GetFolder request;
    soap_default_ns__GetFolder(context, &request);
    if (soap_get_ns__GetFolder(context, &request, "ns:GetFolder", nullptr) == nullptr) {
        return context->error;
    }
    if (soap_body_end_in(context) != SOAP_OK || soap_envelope_end_in(context) != SOAP_OK ||
        soap_end_recv(context) != SOAP_OK) {
        return context->error;
    }
    FolderAnswer answer;
    std::unique_ptr<AdminFolderEntries> streamed;
    context->error = ListFolderAnswer(context, request.path, answer, &streamed);
    if (context->error != SOAP_OK) {
        return context->error;
    }
    context->encodingStyle = "";  // the SOAP encoding style
    soap_serializeheader(context);
    const auto writeEnvelope = [&] {
        return soap_envelope_begin_out(context) != SOAP_OK || soap_putheader(context) != SOAP_OK ||
               soap_body_begin_out(context) != SOAP_OK || PutFolder(context, answer) != SOAP_OK ||
               soap_body_end_out(context) != SOAP_OK || soap_envelope_end_out(context) != SOAP_OK;
    };
    if (soap_begin_count(context) != SOAP_OK) {
        return context->error;
    }
    // Stored output skips the counting pass; another output mode counts first.
    if ((context->mode & SOAP_IO_LENGTH) != 0 && writeEnvelope()) {
        return context->error;
    }
    if (soap_end_count(context) != SOAP_OK || soap_response(context, SOAP_OK) != SOAP_OK || writeEnvelope() ||
        soap_end_send(context) != SOAP_OK) {
        return context->error;
    }
    // The entries of a large folder go into the answer as the connection sends it.
    if (streamed) {
        Admin(context).SetStreamedEntries(std::move(streamed));
    }
    return soap_closesock(context);
}

int ns__GetUserAdmin(soap* context, int userid, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        result = user->IsAdministrator() ? 1 : 0;
        return SOAP_OK;
    });
}

int ns__SetUserAdmin(soap* context, int userid, int admin, int& result) {
    if (Refused(context)) {
        return SoapEngine::kStop;
    }
    result = 0;
    return Admin(context).WithWorkingDirectory([&](AdminDirectory& directory) {
        AdminUser* user = directory.FindUserById(userid);
        if (user == nullptr) {
            return SOAP_EOF;
        }
        user->SetAdministrator(admin != 0);
        return SOAP_OK;
    });
}

// ---------------------------------------------------------------------------------------------
// Share links (users/shares/ShareLinks.h). A user manages his own links; the administrator (the
// administration's own check) may list, read the audit of and remove anyone's.

namespace {

using marlox::ShareLink;
using marlox::ShareLinks;

constexpr LONG64 kMaxShareNumber = 4102444800;  // 2100-01-01: no expiry or limit goes beyond

ns__sharelink ToShareLink(const ShareLink& link, const std::string& base) {
    ns__sharelink out;
    out.id = link.token;
    out.url = base + "/s/" + link.token;
    out.path = link.path;
    out.folder = link.folder ? 1 : 0;
    out.mode = marlox::ShareModeName(link.mode);
    out.haspassword = link.password.empty() ? 0 : 1;
    out.expires = link.expires;
    out.created = link.created;
    out.maxDownloads = link.maxDownloads;
    out.downloads = link.downloads;
    out.uses = link.uses;
    out.lastUse = link.lastUse;
    out.creator = link.creator;
    const marlox::ShareState state = link.StateAt(marlox::ShareClockNow());
    out.state = marlox::ShareStateName(state);
    return out;
}

// The named user who calls, when he may make links now; null otherwise (with why).
AdminUser* Sharer(soap* context, const char*& problem) {
    AdminUser* user = Admin(context).currentUser();
    problem = nullptr;
    if (user == nullptr || user->UserName().empty()) {
        problem = "share links are made by a signed-in user (never the guest)";
        return nullptr;
    }
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    const marlox::ShareSetting setting = store ? store->Setting() : marlox::SHARING_NOBODY;
    if (setting == marlox::SHARING_NOBODY || (setting == marlox::SHARING_ADMINISTRATORS && !user->IsAdministrator())) {
        problem = "the administrator has not allowed this user to make share links";
        return nullptr;
    }
    return user;
}

// The link id of the caller's own (mine) or, for the administrator, anyone's. Returns 0 with
// the link found, a fault, or SoapEngine::kStop (refused, answered).
int OwnLink(soap* context, const std::string* id, ShareLink& link, bool administratorMay) {
    if (id == nullptr)
        return MissingValue(context, "the operation needs the element id");
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    if (!store || !store->Find(*id, link) || link.removed)
        return soap_sender_fault(context, "no share link has this id", nullptr);
    AdminUser* user = Admin(context).currentUser();
    if (user != nullptr && !user->UserName().empty() && user->UserName() == link.creator)
        return SOAP_OK;
    if (!administratorMay)
        return soap_sender_fault(context, "only the user who made a share link may change it", nullptr);
    return Refused(context) ? SoapEngine::kStop : SOAP_OK;
}

bool ShareNumbersFit(LONG64 expires, LONG64 maxDownloads) {
    return expires >= 0 && expires <= kMaxShareNumber && maxDownloads >= 0 && maxDownloads <= kMaxShareNumber;
}

}  // namespace

int ns__AddShareLink(soap* context, std::string* path, std::string* mode, std::string* password, LONG64 expires,
                     LONG64 maxDownloads, ns__AddShareLinkResponse& response) {
    if (path == nullptr || mode == nullptr)
        return MissingValue(context, "AddShareLink needs the elements path and mode");
    const char* problem = nullptr;
    AdminUser* user = Sharer(context, problem);
    if (user == nullptr)
        return soap_sender_fault(context, problem, nullptr);
    ShareLink link;
    if (!marlox::ParseShareMode(*mode, link.mode))
        return RefusedValue(context, "mode is \"read\", \"readupload\" or \"upload\"");
    if (!ShareNumbersFit(expires, maxDownloads))
        return RefusedValue(context, "expires and maxDownloads are 0 or positive, and no later than 2100");
    const int64_t now = marlox::ShareClockNow();
    if (expires != 0 && expires <= now)
        return RefusedValue(context, "expires is in the past");
    const marlox::AdminShareItem item = user->ShareableItem(*path);
    // The user shares what he may read; an upload-only link needs a folder.
    if (!item.found || !item.readable)
        return RefusedValue(context, "this user may not read the item at path");
    if (link.mode != marlox::SHARE_MODE_READ && !item.folder)
        return RefusedValue(context, "only a folder takes uploads");
    link.creator = user->UserName();
    link.path = item.path;
    link.folder = item.folder;
    link.created = now;
    link.expires = expires;
    link.maxDownloads = maxDownloads;
    if (password != nullptr && !password->empty()) {
        link.password = marlox::StoredAdminPassword(*password);
        if (link.password.empty())
            return SOAP_EOF;
    }
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    if (!store || !store->Add(link))
        return SOAP_EOF;
    response.return_ = ToShareLink(link, Admin(context).ShareLinkBase());
    return SOAP_OK;
}

int ns__ListShareLinks(soap* context, int everyone, ns__sharelinklist& result) {
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    if (!store)
        return SOAP_EOF;
    const std::string base = Admin(context).ShareLinkBase();
    if (everyone != 0) {
        if (Refused(context))
            return SoapEngine::kStop;
        for (const ShareLink& link : store->List(nullptr))
            result.links.push_back(ToShareLink(link, base));
        return SOAP_OK;
    }
    AdminUser* user = Admin(context).currentUser();
    if (user == nullptr || user->UserName().empty())
        return SOAP_OK;  // the guest has no links
    const std::string name = user->UserName();
    for (const ShareLink& link : store->List(&name))
        result.links.push_back(ToShareLink(link, base));
    return SOAP_OK;
}

int ns__ModifyShareLink(soap* context, std::string* id, std::string* mode, std::string* password, int removePassword,
                        LONG64 expires, LONG64 maxDownloads, int& result) {
    result = 0;
    if (mode == nullptr)
        return MissingValue(context, "ModifyShareLink needs the element mode");
    ShareLink link;
    if (const int refused = OwnLink(context, id, link, false); refused != SOAP_OK)
        return refused;
    if (!marlox::ParseShareMode(*mode, link.mode))
        return RefusedValue(context, "mode is \"read\", \"readupload\" or \"upload\"");
    if (link.mode != marlox::SHARE_MODE_READ && !link.folder)
        return RefusedValue(context, "only a folder takes uploads");
    if (!ShareNumbersFit(expires, maxDownloads))
        return RefusedValue(context, "expires and maxDownloads are 0 or positive, and no later than 2100");
    link.expires = expires;
    link.maxDownloads = maxDownloads;
    if (removePassword != 0) {
        link.password.clear();
    } else if (password != nullptr && !password->empty()) {
        link.password = marlox::StoredAdminPassword(*password);
        if (link.password.empty())
            return SOAP_EOF;
    }
    return marlox::GetShareLinks()->Modify(link) ? SOAP_OK : SOAP_EOF;
}

int ns__RemoveShareLink(soap* context, std::string* id, int& result) {
    result = 0;
    ShareLink link;
    if (const int refused = OwnLink(context, id, link, true); refused != SOAP_OK)
        return refused;
    return marlox::GetShareLinks()->Remove(link.token) ? SOAP_OK : SOAP_EOF;
}

int ns__GetShareLinkAudit(soap* context, std::string* id, ns__shareaudit& result) {
    ShareLink link;
    if (const int refused = OwnLink(context, id, link, true); refused != SOAP_OK)
        return refused;
    for (const marlox::ShareUse& use : link.audit) {
        ns__shareuse out;
        out.time = use.time;
        out.address = use.address;
        out.action = use.action;
        out.path = use.path;
        result.uses.push_back(std::move(out));
    }
    return SOAP_OK;
}

int ns__GetShareSetting(soap* context, int& result) {
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    if (!store)
        return SOAP_EOF;
    static_cast<void>(context);
    result = store->Setting();
    return SOAP_OK;
}

int ns__SetShareSetting(soap* context, int whoMayShare, int& result) {
    if (Refused(context))
        return SoapEngine::kStop;
    result = 0;
    if (whoMayShare < marlox::SHARING_EVERYONE || whoMayShare > marlox::SHARING_NOBODY)
        return RefusedValue(context, "whoMayShare is 0 (every user with a name), 1 (administrators) or 2 (nobody)");
    const std::shared_ptr<ShareLinks>& store = marlox::GetShareLinks();
    if (!store || !store->SetSetting(static_cast<marlox::ShareSetting>(whoMayShare)))
        return SOAP_EOF;
    return SOAP_OK;
}
