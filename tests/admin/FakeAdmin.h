/*
 * Lets administration code run with no server behind it. FakeAdmin passes its one FakeDirectory to
 * the edit callbacks, and that directory owns the FakeUser objects whose fields and mappings the
 * edits change. A test presets the public fields, runs an operation and reads the same fields
 * back. Edits take effect at once, so a commit copies nothing and is merely recorded, together
 * with saves, in the order they came.
 */
#pragma once

// In-memory AdminContext for the tests of the administration service: a working directory, a
// live user, a listener and a network whose answers the test sets, and a count of every call
// so that a test can tell whether an operation read or changed anything.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admin/AdminContext.h"

namespace marlox::test {

// Holds the arguments of one AddPathMapping call as they were given; the path itself is the key in
// FakeUser::mappings.
struct FakeMapping {
    std::string realPath;
    int mode = 0;
    AdminRights rights;
    bool followLinks = false;
    bool deleteWithoutTrash = false;
};

class FakeUser final : public AdminUser {
public:
    explicit FakeUser(int id) : id_(id) {}

    int Id() const override { return id_; }
    std::string DisplayName() const override { return displayName; }
    void SetDisplayName(const std::string& name) override { displayName = name; }
    std::string UserName() const override { return userName; }
    void SetUserName(const std::string& name) override { userName = name; }
    // Like the server's users: a password is stored but never reported.
    bool HasPassword() const override { return false; }
    // Follows the last SetPassword, so a test can see that a password is set although HasPassword
    // says no.
    bool HasStoredPassword() const override { return hasPassword; }
    void SetPassword(const char* text) override {
        // Null and empty text both clear the password and leave hasPassword false; other text is
        // kept as it is, so a test can compare it.
        password = text != nullptr ? text : "";
        hasPassword = !password.empty();
    }
    bool IsAdministrator() const override { return administrator; }
    void SetAdministrator(bool value) override { administrator = value; }

    // Lists the mappings as entries named by their paths (in path order); "" gives the root.
    bool ListFolder(const std::string& path, std::vector<AdminListingEntry>& entries) override {
        // Recorded first, so the root request is noted too.
        listedPaths.push_back(path);
        if (path == "") {
            AdminListingEntry root;
            root.realPath = "/srv/root";
            root.fileType = 1;
            root.realPathMode = 0;
            entries.push_back(root);
            return true;
        }
        // The path does not filter anything: a request other than the root gets all mappings,
        // added to what the vector already holds. A mapping at "/Music/Inner" is named by that
        // whole path, not "Inner".
        for (const auto& [name, mapping] : mappings) {
            AdminListingEntry entry;
            entry.name = name;
            entry.realPath = mapping.realPath;
            entry.fileType = 1;
            entry.realPathMode = mapping.mode;
            entry.followLinks = mapping.followLinks;
            entry.deleteWithoutTrash = mapping.deleteWithoutTrash;
            for (int i = 0; i < kNumRights; ++i) {
                // A mapping without rights reports each right as not allowed with mode 1; one with
                // rights reports its own values with mode 0.
                entry.allowed[i] = mapping.rights ? (*mapping.rights)[i] : false;
                entry.rightModes[i] = mapping.rights ? 0 : 1;
            }
            entries.push_back(entry);
        }
        return true;
    }
    // The listing above with entries replaced by `files` when set; folderAbilities are what the
    // user may do in the folder; pathsThatFail cannot be listed.
    bool ListFolderWithRights(const std::string& path, std::vector<AdminListingEntry>& entries,
                              AdminFolderAbilities& abilities) override {
        if (pathsThatFail.count(path) != 0) {
            // ListFolder, which normally records the path, is not reached here, so the failed
            // request is recorded by hand. The entries and abilities stay untouched.
            listedPaths.push_back(path);
            return false;
        }
        ListFolder(path, entries);
        if (!files.empty()) {
            // Replaces the whole vector, including anything the caller had in it. With files left
            // empty the mappings are what is listed.
            entries = files;
        }
        abilities = folderAbilities;
        return true;
    }
    void AddPathMapping(const std::string& path, const std::string& realPath, int mode, const AdminRights& rights,
                        bool followLinks, bool deleteWithoutTrash) override {
        // A second mapping at the same path overwrites the first; removing a path that is not
        // mapped does nothing.
        mappings[path] = FakeMapping{realPath, mode, rights, followLinks, deleteWithoutTrash};
    }
    void RemovePathMapping(const std::string& path) override { mappings.erase(path); }

    std::string displayName;
    std::string userName;
    std::string password;
    bool hasPassword = false;
    bool administrator = false;
    std::map<std::string, FakeMapping> mappings;
    std::vector<std::string> listedPaths;
    std::vector<AdminListingEntry> files;
    AdminFolderAbilities folderAbilities;
    std::set<std::string> pathsThatFail;

private:
    int id_;
};

// Keeps users in a map ordered by id and owns them through unique_ptr, so a pointer to one user
// stays valid while others are added or deleted.
class FakeDirectory final : public AdminDirectory {
public:
    AdminUser& CreateUser() override {
        // Ids start at 1 and are not reused: after creating 1 and 2 and deleting 2, the next user
        // gets 3.
        const int id = nextId++;
        auto& slot = users[id];
        slot = std::make_unique<FakeUser>(id);
        return *slot;
    }
    AdminUser* FindUserById(int id) override { return Find(id); }
    bool DeleteUser(int id) override {
        auto it = users.find(id);
        if (it == users.end()) {
            return false;
        }
        if (defaultId == id) {
            // Resets the default along with its user, so defaultId does not keep the id of a
            // deleted one.
            defaultId = -1;
        }
        users.erase(it);
        return true;
    }
    AdminUser* FirstUser() override {
        // Starts a walk in id order. Deleting the user the cursor stands on invalidates it, so a
        // new walk must begin here.
        cursor_ = users.begin();
        return cursor_ == users.end() ? nullptr : cursor_->second.get();
    }
    AdminUser* NextUser() override {
        // The first test keeps the cursor from moving past the end. With users 1 and 3, FirstUser
        // gives 1, NextUser gives 3, and further calls give null.
        if (cursor_ == users.end() || ++cursor_ == users.end()) {
            return nullptr;
        }
        return cursor_->second.get();
    }
    AdminUser* GetDefaultUser() override { return Find(defaultId); }
    // Keeps the id, not the pointer; null is stored as -1, which no created user has.
    void SetDefaultUser(AdminUser* user) override { defaultId = user != nullptr ? user->Id() : -1; }
    int GetUserCount() override { return static_cast<int>(users.size()); }

    // Returns the concrete type, so tests can reach the public fields that AdminUser does not
    // offer.
    FakeUser* Find(int id) {
        auto it = users.find(id);
        return it == users.end() ? nullptr : it->second.get();
    }

    std::map<int, std::unique_ptr<FakeUser>> users;
    int defaultId = -1;
    int nextId = 1;

private:
    // Initialised from users, which must therefore stay declared before it. Starting at the end
    // makes NextUser return null when FirstUser was not called.
    std::map<int, std::unique_ptr<FakeUser>>::iterator cursor_ = users.end();
};

class FakeAdmin final : public AdminContext {
public:
    bool admin_access_denied() override {
        // Counted apart from calls, so a test can expect calls to be 0 after a refusal.
        ++accessChecks;
        if (deny) {
            // Stands for the refusal sent to the client; true means access is denied.
            ++unauthorizedSent;
        }
        return deny;
    }
    AdminUser* currentUser() override {
        ++calls;
        return current;
    }
    bool HasDefaultUser() override {
        ++calls;
        return guestExists;
    }
    bool HasAnyUser() override {
        ++calls;
        return anyUser;
    }
    int WithWorkingDirectory(const std::function<int(AdminDirectory&)>& edit) override {
        ++calls;
        ++workingUses;
        // Runs the edit at once on the one working directory, without a copy, and hands back its
        // result.
        return edit(working);
    }
    void CommitWorkingDirectory() override {
        ++calls;
        ++commits;
        // A commit followed by a save leaves "commit;save;", which lets a test check the sequence
        // and not just the counts.
        order += "commit;";
    }
    bool SaveConfiguration() override {
        ++calls;
        // Counts attempts, so a save that reports failure is included.
        ++saves;
        order += "save;";
        return !saveFails;
    }
    bool ListSystemFolder(const std::string& hostPath, std::vector<AdminListingEntry>& entries) override {
        ++calls;
        systemPaths.push_back(hostPath);
        // Gives the preset entries for any path and replaces what the caller's vector held.
        entries = systemEntries;
        return true;
    }
    int ListenerPort() override {
        ++calls;
        return port;
    }
    int PortRedirected() override {
        ++calls;
        return portRedirected;
    }
    AdminSettings GetAdminSettings() override {
        ++calls;
        return settings;
    }
    void SetAdminSettings(const AdminSettings& next) override {
        ++calls;
        settings = next;
    }
    bool RestartListener(int newPort) override {
        ++calls;
        // The attempt is recorded before the port is checked. With port 3334 and 80 in busyPorts,
        // RestartListener(80) returns false, restarts holds 80 and port stays 3334.
        restarts.push_back(newPort);
        if (busyPorts.count(newPort) != 0) {
            return false;
        }
        port = newPort;
        return true;
    }
    int RedirectPort() override {
        ++calls;
        return redirectResult;
    }
    void SetRedirectIfIGD(bool redirect) override {
        ++calls;
        redirectIfIGD = redirect;
    }
    std::string HttpsFingerprint() override {
        ++calls;
        return httpsFingerprint;
    }
    bool RedirectToHttps() override {
        ++calls;
        return redirectToHttps;
    }
    void SetRedirectToHttps(bool redirect) override {
        ++calls;
        redirectToHttps = redirect;
    }
    bool QueryInternetInterface(std::uint32_t& address) override {
        ++calls;
        // Without a preset address the call fails and leaves the caller's variable as it was.
        if (!internetAddress) {
            return false;
        }
        address = *internetAddress;
        return true;
    }
    std::vector<std::uint32_t> LocalAddresses() override {
        ++calls;
        return localAddresses;
    }
    int DiscoverIgdStatus() override {
        ++calls;
        return igdStatus;
    }

    // What the test sets.
    bool deny = false;
    // Not owned: the test must keep this user alive while the fake is in use.
    FakeUser* current = nullptr;
    // Set separately from working.defaultId; changing the default user there does not change this
    // answer.
    bool guestExists = false;
    bool anyUser = true;
    FakeDirectory working;
    std::vector<AdminListingEntry> systemEntries;
    int port = 3334;
    int portRedirected = 0;
    AdminSettings settings;
    // The key alone marks a port as busy; the bool stored with it is not looked at.
    std::map<int, bool> busyPorts;
    int redirectResult = 0;
    std::optional<std::uint32_t> internetAddress;
    std::vector<std::uint32_t> localAddresses;
    int igdStatus = 0;

    // What the test observes.
    int accessChecks = 0;
    int unauthorizedSent = 0;
    int calls = 0;  // every call other than the administrator check
    int workingUses = 0;
    int commits = 0;
    int saves = 0;
    bool saveFails = false;  // SaveConfiguration reports a file that could not be written
    std::string order;
    std::vector<std::string> systemPaths;
    std::vector<int> restarts;
    bool redirectIfIGD = false;
    std::string httpsFingerprint;
    bool redirectToHttps = false;
};

}  // namespace marlox::test
