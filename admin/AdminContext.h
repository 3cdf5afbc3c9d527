#pragma once

// What the administration operations need from the server around them. The SOAP engine calls
// the operations with an AdminContext for the connection that carried the request; the web
// application implements it over its connection, session, listener and user directory, and the
// tests implement it in memory.
//
// Threads: one operation at a time per context (a connection serves one request at a time);
// several contexts may run operations at the same time. Pointers to users stay valid while the
// directory that returned them is held (inside WithWorkingDirectory, or for the live user of
// the request until the request ends).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "users/Rights.h"

namespace marlox {

// One entry of a folder listing: of a user's virtual tree or of the host.
struct AdminListingEntry {
    std::string name;
    std::string realPath;
    int fileType = 0;  // 1 folder, 0 file
    std::array<bool, kNumRights> allowed{};
    std::array<int, kNumRights> rightModes{};  // 0 explicit, 1 inherited
    int realPathMode = 2;                      // 0 explicit, 1 derived from the parent, 2 unset
    std::uint64_t size = 0;                    // bytes of a file; 0 for a folder or when unknown
    std::int64_t mtime = 0;                    // last write, seconds since the Unix epoch; 0 when unknown
    bool followLinks = false;                  // a mapping's "follow links out of this folder"
    bool deleteWithoutTrash = false;           // a mapping's "delete without trash"
};

// What a user may do in a folder of the browse page, as the access policy decides it.
struct AdminFolderAbilities {
    bool read = false;          // list it and open what is below it (the ZIP download)
    bool write = false;         // add files (upload new ones)
    bool createFolder = false;  // make folders in it
    bool deleteFiles = false;   // delete the files it holds
};

// The entries of a folder listing, read in order, one at a time: a listing of a large folder
// that an answer writes as its client reads it, without a copy of its own.
class AdminFolderEntries {
public:
    virtual ~AdminFolderEntries() = default;
    virtual size_t Count() const = 0;
    // The next entry's name, fileType, size and mtime; false after the last.
    virtual bool Next(AdminListingEntry& entry) = 0;
};

// Entries read from a vector that the object holds.
class VectorFolderEntries final : public AdminFolderEntries {
public:
    size_t Count() const override { return entries.size(); }
    bool Next(AdminListingEntry& entry) override {
        if (next_ == entries.size())
            return false;
        entry = std::move(entries[next_++]);
        return true;
    }
    std::vector<AdminListingEntry> entries;

private:
    size_t next_ = 0;
};

// What a user may share (share links): the item at a path of his tree.
struct AdminShareItem {
    bool found = false;     // the path resolves
    bool folder = false;    // a folder (else a file)
    bool readable = false;  // the user may read it (a file) or list it (a folder)
    std::string path;       // normalised
};

// Rights given to a mapping: explicit allowed/denied per index, or none when every right
// inherits from the parent.
using AdminRights = std::optional<std::array<bool, kNumRights>>;

// A user of a user directory (the live one or a session's working copy).
class AdminUser {
public:
    virtual int Id() const = 0;
    virtual std::string DisplayName() const = 0;
    virtual void SetDisplayName(const std::string& name) = 0;
    virtual std::string UserName() const = 0;
    virtual void SetUserName(const std::string& name) = 0;
    virtual bool HasPassword() const = 0;
    // True when a password is stored (never reported to clients: HasPassword stays false).
    virtual bool HasStoredPassword() const = 0;
    // Null or empty: the user has no password.
    virtual void SetPassword(const char* password) = 0;
    // The administrator right: may use the administration when it asks for a sign-in.
    virtual bool IsAdministrator() const = 0;
    virtual void SetAdministrator(bool administrator) = 0;

    // Lists the folder of the user's virtual tree at path, entries in name order. An empty path
    // gives the single entry, with the empty name, that describes the root itself. Returns false
    // (entries left empty) when the path cannot be listed.
    virtual bool ListFolder(const std::string& path, std::vector<AdminListingEntry>& entries) = 0;
    // The listing of the browse page, as the user sees it (the access policy leaves out what
    // the user may not be shown): the entries with their names, types, sizes and dates only (no
    // real paths, no rights), and what the user may do in the folder. Returns false (entries
    // empty, abilities untouched) when the path cannot be listed, or may not be by this user.
    virtual bool ListFolderWithRights(const std::string& path, std::vector<AdminListingEntry>& entries,
                                      AdminFolderAbilities& abilities) = 0;
    // The same listing for an answer written as it is sent: null when the path cannot be listed
    // (abilities untouched). The entries are read one at a time (AdminFolderEntries::Next) and
    // stay valid while the object lives, whatever happens to the user's tree meanwhile. The
    // default lists into a vector.
    virtual std::unique_ptr<AdminFolderEntries> ListFolderEntries(const std::string& path,
                                                                  AdminFolderAbilities& abilities) {
        auto listed = std::make_unique<VectorFolderEntries>();
        if (!ListFolderWithRights(path, listed->entries, abilities))
            return nullptr;
        return listed;
    }
    // Maps path of the user's tree (creating its folders) onto realPath with the real-path mode,
    // then sets the rights of its node, its "follow links out of this folder" and its "delete
    // without trash" settings.
    virtual void AddPathMapping(const std::string& path, const std::string& realPath, int mode,
                                const AdminRights& rights, bool followLinks, bool deleteWithoutTrash) = 0;
    // Removes path with everything below it; a path that is not in the tree changes nothing.
    virtual void RemovePathMapping(const std::string& path) = 0;
    // The item at path of the user's tree as a share link would give it (the access policy
    // decides readable). The base finds nothing.
    virtual AdminShareItem ShareableItem(const std::string& path) {
        static_cast<void>(path);
        return AdminShareItem{};
    }

protected:
    ~AdminUser() = default;
};

// A user directory. The caller holds it exclusively (see AdminContext::WithWorkingDirectory).
class AdminDirectory {
public:
    // A new user under a fresh id.
    virtual AdminUser& CreateUser() = 0;
    virtual AdminUser* FindUserById(int id) = 0;
    // False when no user has that id; clears the default user when it is this user.
    virtual bool DeleteUser(int id) = 0;
    // Iteration in ascending id order; null past the last user.
    virtual AdminUser* FirstUser() = 0;
    virtual AdminUser* NextUser() = 0;
    virtual AdminUser* GetDefaultUser() = 0;
    // Null: no default user.
    virtual void SetDefaultUser(AdminUser* user) = 0;
    virtual int GetUserCount() = 0;

protected:
    ~AdminDirectory() = default;
};

// The listener's administration settings that the service reads and changes.
struct AdminSettings {
    std::string adminPassword;
    int adminRequireHttpAuth = 0;
    int adminRequireLocalConnection = 0;
};

class AdminContext {
public:
    virtual ~AdminContext() = default;

    // A GetFolder answer too large to be written whole (kStreamedEntries entries or more) is
    // written without its entries, which the operation leaves here; the connection then sends
    // the answer with them as its client reads it (chunked). Taken once per exchange.
    static constexpr size_t kStreamedEntries = 4096;
    void SetStreamedEntries(std::unique_ptr<AdminFolderEntries> entries) { streamed_ = std::move(entries); }
    std::unique_ptr<AdminFolderEntries> TakeStreamedEntries() { return std::move(streamed_); }

    // The administrator test of the connection. When it denies, it has already sent the 401
    // answer and the operation must send nothing more.
    virtual bool admin_access_denied() = 0;
    // The user on whose behalf the request is served (a user of the live directory), or null.
    virtual AdminUser* currentUser() = 0;
    // True when the live directory has a default (guest) user.
    virtual bool HasDefaultUser() = 0;
    // True when the live directory holds at least one user (named or guest).
    virtual bool HasAnyUser() = 0;

    // Runs edit on the session's working copy of the user directory, holding the session's lock
    // exclusively for the whole call (the copy is made from the live directory when the session
    // has none yet). Returns what edit returns.
    virtual int WithWorkingDirectory(const std::function<int(AdminDirectory&)>& edit) = 0;
    // Under the session's lock: when the session holds a working copy, copies it over the live
    // directory and drops it.
    virtual void CommitWorkingDirectory() = 0;
    // Writes "config.ini" from the live directory and the listeners' settings, after any save
    // already under way in the process; false when the file could not be written.
    virtual bool SaveConfiguration() = 0;

    // Lists a folder of the host (the single entry "/" for the path "/"), entries in name
    // order. Returns false (entries left empty) when the folder cannot be listed.
    virtual bool ListSystemFolder(const std::string& hostPath, std::vector<AdminListingEntry>& entries) = 0;

    // The start of the addresses of share links as a visitor should get them: the scheme
    // (https when the listener offers it) and the host the caller named; empty in the base.
    virtual std::string ShareLinkBase() { return std::string(); }

    // The listener of the connection.
    virtual int ListenerPort() = 0;
    virtual int PortRedirected() = 0;
    virtual AdminSettings GetAdminSettings() = 0;
    // Takes effect for the next request.
    virtual void SetAdminSettings(const AdminSettings& settings) = 0;
    // Closes the listening sockets, sets the port and starts listening again; false when the
    // listener could not start on that port.
    virtual bool RestartListener(int port) = 0;
    // Asks the internet gateway to forward the listener's port: 0 success, 1 failure.
    virtual int RedirectPort() = 0;
    virtual void SetRedirectIfIGD(bool redirect) = 0;
    // HTTPS on the listener's port: the certificate's SHA-256 fingerprint ("AB:CD:...", empty
    // when HTTPS is not offered) and the redirect of plain HTTP from other machines.
    virtual std::string HttpsFingerprint() = 0;
    virtual bool RedirectToHttps() = 0;
    virtual void SetRedirectToHttps(bool redirect) = 0;

    // The address of the interface that routes to the internet (IPv4, host byte order:
    // 127.0.0.1 is 0x7f000001); false when the routing query fails.
    virtual bool QueryInternetInterface(std::uint32_t& address) = 0;
    // The host's IPv4 addresses (host byte order), in list order.
    virtual std::vector<std::uint32_t> LocalAddresses() = 0;
    // Discovers the internet gateway when not done yet (not forced) and returns its status
    // (above 0: a gateway is present).
    virtual int DiscoverIgdStatus() = 0;

private:
    std::unique_ptr<AdminFolderEntries> streamed_;
};

}  // namespace marlox
