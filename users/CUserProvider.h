#pragma once
// CUserProvider and CClassicUserProvider: the user directory, and the process-wide registry of
// directories whose first entry is the live directory.
//
// Threads and locks:
// - Every operation of a directory except GetUserCount, CopyUserDirectory and Serialize's
//   internal work expects the caller to hold the directory's lock (Mutex()) for the whole
//   use, iteration included (FirstUser/NextUser share one cursor per directory). The web
//   application finds the user of a request this way:
//       std::shared_ptr<CUser> user;
//       { std::lock_guard<std::mutex> lock(dir->Mutex());
//         user = dir->FindUserByName(name);
//         if (!user || !user->CheckPassword(password)) user = dir->GetDefaultUser(); }
//       std::shared_ptr<const VfsNode> root = user ? user->GetFileSystem() : nullptr;
//   and then resolves against *root without any lock, keeping user and root for the request.
// - A session's working copy is used only under the session's lock; a save copies it over the
//   live directory with CopyUserDirectory, which takes both directories' locks together.
// - SaveConfiguration writes the users while holding the live directory's lock.
// - Lock order: a directory before its users. The two locks of a copy (source and target) are
//   taken together with a deadlock-free std::scoped_lock, because the live directory is both
//   the source (a session's first edit) and the target (its save) of copies.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "users/CUser.h"

namespace marlox {

class CLoadConfig;

class CUserProvider {
public:
    CUserProvider() = default;
    virtual ~CUserProvider();
    CUserProvider(const CUserProvider&) = delete;
    CUserProvider& operator=(const CUserProvider&) = delete;

    // The base versions are inert (null, false, 0, nothing).
    virtual void Shutdown();
    virtual std::shared_ptr<CUser> FindUserByName(const char* name);
    virtual std::shared_ptr<CUser> FindUserById(int id);
    virtual bool DeleteUser(int id);
    virtual std::shared_ptr<CUser> CreateUser(int* id = nullptr);
    virtual std::shared_ptr<CUser> GetDefaultUser();
    virtual void SetDefaultUser(const CUser* user);
    virtual int GetUserCount();
    virtual std::shared_ptr<CUser> FirstUser();
    virtual std::shared_ptr<CUser> NextUser();

    // The user directory's lock.
    std::mutex& Mutex() const { return lock_; }

private:
    mutable std::mutex lock_;
};

class CClassicUserProvider : public CUserProvider {
public:
    static constexpr int kMaxId = 32767;

    CClassicUserProvider() = default;
    ~CClassicUserProvider() override;

    void Shutdown() override;
    // First user in ascending id order whose UserName equals name byte for byte.
    std::shared_ptr<CUser> FindUserByName(const char* name) override;
    std::shared_ptr<CUser> FindUserById(int id) override;
    // False when no user has that id; clears the default user when it is this user.
    bool DeleteUser(int id) override;
    // A new user under a fresh random id in 0..32767 (never one in use), with an empty name, no
    // password and a root with the root rights. Null only when every id is taken.
    std::shared_ptr<CUser> CreateUser(int* id = nullptr) override;
    std::shared_ptr<CUser> GetDefaultUser() override;
    // Null: no default user.
    void SetDefaultUser(const CUser* user) override;
    // May be called without the lock.
    int GetUserCount() override;
    // Iteration in ascending id order; null when empty / past the last user.
    std::shared_ptr<CUser> FirstUser() override;
    std::shared_ptr<CUser> NextUser() override;

    std::shared_ptr<CClassicUser> FindClassicUserById(int id);
    int GetDefaultUserId() const { return defaultUserId; }

    // Loads all users from, or writes them to, the configuration (direction of config). The
    // caller holds the directory's lock. Reading replaces every user: one user per section
    // "USER=" + name in file order, with fresh ids ascending in file order (so the next save
    // keeps the file's order); a user with an empty UserName becomes the default user (the last
    // such section wins). Writing: the users in ascending id order, each under its own section
    // (a display name already used by an earlier section gets " #2", " #3", ... in its header
    // so that no section shadows another; the DisplayName key keeps the exact name).
    void Serialize(CLoadConfig& config);

private:
    friend bool CopyUserDirectory(CUserProvider& source, CUserProvider& target);

    std::shared_ptr<CClassicUser> InsertUser(int id);
    void RemoveAllUsers();

    int defaultUserId = -1;
    std::optional<int> cursor_;  // id of the iteration's current user
    std::map<int, std::shared_ptr<CClassicUser>> users_;
    std::atomic<int> userCount_{0};
};

// Makes target hold the same users (same ids, contents and default user) as source: users
// missing from source are deleted, the others are created under the same id or updated with
// CopyUser. Takes both directories' locks together; the caller holds neither. False (and
// nothing done) when either directory is not a CClassicUserProvider or both are the same.
bool CopyUserDirectory(CUserProvider& source, CUserProvider& target);

// The registry. The first registered directory is the live one.
void RegisterUserProvider(std::shared_ptr<CUserProvider> directory);
std::shared_ptr<CUserProvider> GetUserDirectory();
// Calls Shutdown on every registered directory in order, then empties the registry.
void ShutdownUserProviders();
// Empties the registry without calling Shutdown (used at start).
void ClearUserProviders();

}  // namespace marlox
