#include "admin/DravoAdminContext.h"

#include <arpa/inet.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "net/NetAddress.h"
#include "upnp/CIgdClient.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/CHTTPListener.h"
#include "web/DravoHTTP.h"

namespace marlox {

namespace {

// Shared by the whole process and null until SetConfigurationSaver is called; while it is null,
// SaveConfiguration reports failure.
std::atomic<ConfigurationSaver> g_saver{nullptr};

void CopyEntryFields(const VfsEntry& entry, AdminListingEntry& out) {
    out.realPath = entry.realPath;
    out.fileType = entry.fileType;
    out.realPathMode = entry.realPathMode;
    out.size = entry.size;
    out.mtime = entry.mtime;
    out.followLinks = entry.followLinks;
    out.deleteWithoutTrash = entry.deleteWithoutTrash;
    for (int i = 0; i < kNumRights; ++i) {
        out.allowed[i] = entry.rights[i].allowed;
        // The service knows explicit (0) and inherited (1); unset behaves as explicit.
        out.rightModes[i] = entry.rights[i].mode == VFS_INHERIT ? 1 : 0;
    }
}

// The entries of a listing (shared with other requests, never changed) as the browse page's
// listing shows them, read where they are.
class ListingEntries final : public AdminFolderEntries {
public:
    size_t Count() const override { return listing->size(); }
    bool Next(AdminListingEntry& entry) override {
        if (next == listing->end())
            return false;
        entry.name = next->first;
        entry.fileType = next->second.fileType;
        entry.size = next->second.size;
        entry.mtime = next->second.mtime;
        ++next;
        return true;
    }
    std::shared_ptr<const VfsListing> listing;
    VfsListing::const_iterator next;
};

void ToAdminListing(const VfsListing& listing, std::vector<AdminListingEntry>& entries) {
    entries.clear();
    entries.reserve(listing.size());
    for (const auto& [name, entry] : listing) {
        AdminListingEntry out;
        out.name = name;
        CopyEntryFields(entry, out);
        entries.push_back(std::move(out));
    }
}

// What a folder listing for the browse page shows of each entry: no real path (a copy of it took
// an allocation per entry) and no rights.
void ToBrowseListing(const VfsListing& listing, std::vector<AdminListingEntry>& entries) {
    entries.clear();
    // The entries are value-initialised here, so the fields not assigned below keep their
    // defaults: an empty real path, all rights denied and realPathMode 2 (unset).
    entries.resize(listing.size());
    auto out = entries.begin();
    for (const auto& [name, entry] : listing) {
        out->name = name;
        out->fileType = entry.fileType;
        out->size = entry.size;
        out->mtime = entry.mtime;
        ++out;
    }
}

}  // namespace

void SetConfigurationSaver(ConfigurationSaver saver) { g_saver.store(saver); }

// A user of the live directory or of a working copy.
class DravoAdminContext::UserAdapter final : public AdminUser {
public:
    // Shares ownership, so the user outlives its removal from the directory for as long as the
    // adapter exists.
    explicit UserAdapter(std::shared_ptr<CUser> user) : user_(std::move(user)) {}

    int Id() const override { return user_->Id(); }
    std::string DisplayName() const override { return user_->GetDisplayName(); }
    void SetDisplayName(const std::string& name) override { user_->SetDisplayName(name); }
    std::string UserName() const override { return user_->GetUserName(); }
    void SetUserName(const std::string& name) override { user_->SetUserName(name); }
    bool HasPassword() const override { return user_->HasPassword(); }
    bool HasStoredPassword() const override {
        const auto* classic = dynamic_cast<const CClassicUser*>(user_.get());
        return classic != nullptr && classic->HasStoredPassword();
    }
    void SetPassword(const char* password) override { user_->SetPassword(password); }
    bool IsAdministrator() const override { return user_->HasRight("Admin"); }
    // The directory holds classic users only; another kind has no administrator right to set.
    void SetAdministrator(bool administrator) override {
        if (auto* classic = dynamic_cast<CClassicUser*>(user_.get()))
            classic->SetAdminRight(administrator ? 1 : 0);
    }

    bool ListFolder(const std::string& path, std::vector<AdminListingEntry>& entries) override {
        VfsCursor cursor;
        return List(path, entries, cursor, VfsCursor::LISTING_FULL, &ToAdminListing);
    }

    AdminShareItem ShareableItem(const std::string& path) override {
        AdminShareItem item;
        const std::shared_ptr<VfsNode> root = user_->GetFileSystem();
        if (!root)
            return item;
        item.path = path;
        VfsCursor cursor;
        if (!cursor.Resolve(item.path, *root))
            return item;
        item.found = true;
        item.folder = cursor.effective.fileType == 1;
        const std::string name = user_->GetUserName();
        item.readable = Decide(UserPrincipal(name), item.folder ? ACCESS_LIST : ACCESS_READ, cursor.effective).allowed;
        return item;
    }

    bool ListFolderWithRights(const std::string& path, std::vector<AdminListingEntry>& entries,
                              AdminFolderAbilities& abilities) override {
        const std::string name = user_->GetUserName();
        const Principal who = UserPrincipal(name);
        const ListingFilter filter(who, ListingFilter::FOR_BROWSING);
        VfsCursor cursor;
        if (!List(path, entries, cursor, VfsCursor::LISTING_RECORDS, &ToBrowseListing, &filter))
            return false;
        const FolderAbilities can = AbilitiesIn(who, cursor.effective);
        abilities.read = can.open;
        abilities.write = can.addFiles;
        abilities.createFolder = can.makeFolders;
        abilities.deleteFiles = can.deleteFiles;
        return true;
    }

    std::unique_ptr<AdminFolderEntries> ListFolderEntries(const std::string& path,
                                                          AdminFolderAbilities& abilities) override {
        const std::string name = user_->GetUserName();
        const Principal who = UserPrincipal(name);
        const ListingFilter filter(who, ListingFilter::FOR_BROWSING);
        const std::shared_ptr<VfsNode> root = user_->GetFileSystem();
        if (!root)
            return nullptr;
        std::string resolved = path;
        VfsCursor cursor;
        auto entries = std::make_unique<ListingEntries>();
        if (!cursor.ListFolderShared(resolved, root, entries->listing, VfsCursor::LISTING_RECORDS, &filter))
            return nullptr;
        entries->next = entries->listing->begin();
        const FolderAbilities can = AbilitiesIn(who, cursor.effective);
        abilities.read = can.open;
        abilities.write = can.addFiles;
        abilities.createFolder = can.makeFolders;
        abilities.deleteFiles = can.deleteFiles;
        return entries;
    }

    // Only working copies are edited (their trees are not shared with requests).
    void AddPathMapping(const std::string& path, const std::string& realPath, int mode, const AdminRights& rights,
                        bool followLinks, bool deleteWithoutTrash) override {
        const std::shared_ptr<VfsNode> root = user_->GetFileSystem();
        if (!root)
            return;
        VfsNode* node = VfsCursor::AddPathMapping(*root, path, realPath.c_str(), mode);
        node->followLinks = followLinks;
        node->deleteWithoutTrash = deleteWithoutTrash;
        for (int i = 0; i < kNumRights; ++i) {
            node->rights[i].allowed = rights ? (*rights)[i] : false;
            node->rights[i].mode = rights ? VFS_EXPLICIT : VFS_INHERIT;
        }
    }

    void RemovePathMapping(const std::string& path) override {
        if (const std::shared_ptr<VfsNode> root = user_->GetFileSystem())
            VfsCursor::RemovePathMapping(*root, path);
    }

    CUser* user() const { return user_.get(); }

private:
    using Convert = void (*)(const VfsListing&, std::vector<AdminListingEntry>&);

    bool List(const std::string& path, std::vector<AdminListingEntry>& entries, VfsCursor& cursor,
              VfsCursor::ListingDetail detail, Convert convert, const VfsListingFilter* filter = nullptr) {
        entries.clear();
        const std::shared_ptr<VfsNode> root = user_->GetFileSystem();
        if (!root)
            return false;
        std::string resolved = path;
        // Through a filter, a large folder's listing is made once for the requests of the moment
        // that ask for it (VfsCursor::ListFolderShared): 64 clients of a folder of 200 000
        // entries list it once, not 64 times over on the workers.
        std::shared_ptr<const VfsListing> listing;
        if (filter != nullptr) {
            if (!cursor.ListFolderShared(resolved, root, listing, detail, filter))
                return false;
            convert(*listing, entries);
            return true;
        }
        VfsListing own;
        if (!cursor.ListFolder(resolved, *root, own, detail, filter))
            return false;
        convert(own, entries);
        return true;
    }

    std::shared_ptr<CUser> user_;
};

namespace {

// A working copy, used while its session's lock and its own lock are held.
class DirectoryAdapter final : public AdminDirectory {
public:
    using UserAdapter = DravoAdminContext::UserAdapter;

    explicit DirectoryAdapter(CClassicUserProvider& directory) : directory_(directory) {}

    AdminUser& CreateUser() override { return *Adapt(directory_.CreateUser()); }
    AdminUser* FindUserById(int id) override { return Adapt(directory_.FindUserById(id)); }
    bool DeleteUser(int id) override { return directory_.DeleteUser(id); }
    AdminUser* FirstUser() override { return Adapt(directory_.FirstUser()); }
    AdminUser* NextUser() override { return Adapt(directory_.NextUser()); }
    AdminUser* GetDefaultUser() override { return Adapt(directory_.GetDefaultUser()); }
    void SetDefaultUser(AdminUser* user) override {
        // The downcast relies on the pointer having come from Adapt, as all users handed out by
        // this directory do. Null passes through and clears the default user.
        directory_.SetDefaultUser(user ? static_cast<UserAdapter*>(user)->user() : nullptr);
    }
    int GetUserCount() override { return directory_.GetUserCount(); }

private:
    // One adapter per user for the whole edit, so that pointers handed out stay valid.
    UserAdapter* Adapt(const std::shared_ptr<CUser>& user) {
        // A null user stays null, which is what ends the FirstUser/NextUser loops and marks a
        // failed search.
        if (!user)
            return nullptr;
        // The same user yields the same adapter, so the operations can compare pointers, for
        // example to skip the user being modified or to recognise the default user in a list. The
        // adapter's shared ownership also keeps a deleted user's address from being reused as a
        // key during the edit.
        auto& adapter = adapters_[user.get()];
        if (!adapter)
            adapter = std::make_unique<UserAdapter>(user);
        return adapter.get();
    }

    CClassicUserProvider& directory_;
    std::map<const CUser*, std::unique_ptr<UserAdapter>> adapters_;
};

}  // namespace

DravoAdminContext::DravoAdminContext(DravoHTTP& connection) : connection_(connection) {}

DravoAdminContext::~DravoAdminContext() = default;

bool DravoAdminContext::admin_access_denied() { return connection_.admin_access_denied(); }

std::string DravoAdminContext::ShareLinkBase() {
    // HTTPS whenever the listener offers it: the link travels through messages and mail.
    return (connection_.listener().TlsOffered() ? "https://" : "http://") + connection_.server_address();
}

AdminUser* DravoAdminContext::currentUser() {
    const std::shared_ptr<CUser>& user = connection_.currentUser();
    if (!user)
        return nullptr;
    // The adapter is reused while the connection serves the same user and replaced when the user
    // changes, which ends the validity of the pointer returned earlier.
    if (!currentUser_ || currentUser_->user() != user.get())
        currentUser_ = std::make_unique<UserAdapter>(user);
    return currentUser_.get();
}

bool DravoAdminContext::HasDefaultUser() {
    const std::shared_ptr<CUserProvider> live = GetUserDirectory();
    if (!live)
        return false;
    // Held for the lookup because other connections use the same live directory.
    std::lock_guard<std::mutex> guard(live->Mutex());
    return live->GetDefaultUser() != nullptr;
}

bool DravoAdminContext::HasAnyUser() {
    const std::shared_ptr<CUserProvider> live = GetUserDirectory();
    if (!live)
        return false;
    std::lock_guard<std::mutex> guard(live->Mutex());
    return live->GetUserCount() > 0;
}

int DravoAdminContext::WithWorkingDirectory(const std::function<int(AdminDirectory&)>& edit) {
    const std::shared_ptr<CHTTPSessionParam> session = connection_.session();
    // Without a session there is no working copy: edit is not run and the caller gets -1, the
    // value of SOAP_EOF.
    if (!session)
        return -1;
    // The session's lock comes first because it also covers fetching the working copy; the copy's
    // own mutex follows. Neither can be taken twice by one thread, so edit must not call
    // WithWorkingDirectory or CommitWorkingDirectory. On return the adapters go first, then the
    // mutex, then the session's lock.
    std::unique_lock<std::shared_mutex> sessionGuard(session->lock);
    const std::shared_ptr<CClassicUserProvider> copy = connection_.GetWorkingDirectory();
    std::lock_guard<std::mutex> directoryGuard(copy->Mutex());
    DirectoryAdapter adapter(*copy);
    return edit(adapter);
}

void DravoAdminContext::CommitWorkingDirectory() {
    const std::shared_ptr<CHTTPSessionParam> session = connection_.session();
    if (!session)
        return;
    std::unique_lock<std::shared_mutex> sessionGuard(session->lock);
    // No working copy means nothing was edited since the last commit, so the live directory stays
    // as it is.
    if (!session->workingDirectory)
        return;
    if (const std::shared_ptr<CUserProvider> live = GetUserDirectory())
        CopyUserDirectory(*session->workingDirectory, *live);
    // Dropped so that the next edit starts from a new copy of the live directory instead of this
    // one.
    session->workingDirectory.reset();
}

bool DravoAdminContext::SaveConfiguration() {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a different saver in between. The saver reports success with 0.
    ConfigurationSaver saver = g_saver.load();
    return saver != nullptr && saver() == 0;
}

bool DravoAdminContext::ListSystemFolder(const std::string& hostPath, std::vector<AdminListingEntry>& entries) {
    entries.clear();
    std::error_code error;
    // An empty path skips the folder test: the client's "/" arrives empty once its first character
    // is dropped, while "//home/ann" arrives as "/home/ann" and is tested. With the error
    // argument, a missing or unreadable path gives false instead of an exception.
    if (!hostPath.empty() && !std::filesystem::is_directory(hostPath, error))
        return false;
    VfsCursor cursor;
    VfsListing listing;
    cursor.ListSystemFolder(hostPath, listing);
    ToAdminListing(listing, entries);
    return true;
}

int DravoAdminContext::ListenerPort() { return connection_.listener().port; }

int DravoAdminContext::PortRedirected() { return static_cast<int>(connection_.listener().portRedirected); }

AdminSettings DravoAdminContext::GetAdminSettings() {
    CHTTPListener& listener = connection_.listener();
    // A shared lock lets several queries run together while keeping out SetAdminSettings, so both
    // flags come from the same update.
    std::shared_lock<std::shared_mutex> guard(listener.listenerLock);
    AdminSettings settings;
    // The password is never handed out: the settings query answers it empty.
    settings.adminRequireHttpAuth = listener.AdminRequireHttpAuth;
    settings.adminRequireLocalConnection = listener.AdminRequireLocalConnection;
    return settings;
}

void DravoAdminContext::SetAdminSettings(const AdminSettings& settings) {
    CHTTPListener& listener = connection_.listener();
    // Exclusive, so a reader holding the lock sees the three values change together.
    std::unique_lock<std::shared_mutex> guard(listener.listenerLock);
    listener.admin_password = settings.adminPassword;
    listener.AdminRequireHttpAuth = settings.adminRequireHttpAuth;
    listener.AdminRequireLocalConnection = settings.adminRequireLocalConnection;
}

bool DravoAdminContext::RestartListener(int port) {
    CHTTPListener& listener = connection_.listener();
    // The order matters: the old sockets are closed before the port changes, and Start then uses
    // the new one. The cast loses nothing because ns__SetServerSettings accepts only 1 to 65535.
    // On failure the new port stays set, so the caller has to call again with the old one.
    listener.CloseSockets();
    listener.port = static_cast<uint16_t>(port);
    return listener.Start() == 0;
}

int DravoAdminContext::RedirectPort() { return connection_.listener().RedirectPort(); }

void DravoAdminContext::SetRedirectIfIGD(bool redirect) {
    CHTTPListener& listener = connection_.listener();
    std::unique_lock<std::shared_mutex> guard(listener.listenerLock);
    listener.redirectIfIGD = redirect ? 1 : 0;
}

std::string DravoAdminContext::HttpsFingerprint() { return connection_.listener().TlsFingerprint(); }

bool DravoAdminContext::RedirectToHttps() { return connection_.listener().RedirectToHttps.load() != 0; }

void DravoAdminContext::SetRedirectToHttps(bool redirect) {
    connection_.listener().RedirectToHttps.store(redirect ? 1 : 0);
}

bool DravoAdminContext::QueryInternetInterface(std::uint32_t& address) {
    sockaddr_in interface {};
    // The qualification is needed: inside this method the plain name would find the member itself,
    // not the namespace function. The address is written only on success.
    if (marlox::QueryInternetInterface(interface) != 0)
        return false;
    address = ntohl(interface.sin_addr.s_addr);
    return true;
}

std::vector<std::uint32_t> DravoAdminContext::LocalAddresses() {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(localAddresses.size());
    for (const sockaddr_in& address : localAddresses)
        addresses.push_back(ntohl(address.sin_addr.s_addr));
    return addresses;
}

int DravoAdminContext::DiscoverIgdStatus() {
    // Must precede the status query, so that a first call already reports the outcome of the
    // discovery.
    igdClient.DiscoverIfNeeded(false);
    return igdClient.GetIgdStatus();
}

}  // namespace marlox
