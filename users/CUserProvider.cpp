/*
 * Keeps users in a map ordered by id, and keeps a process-wide list of user directories. Lookup,
 * iteration and the default user all work through ids against that one map, and an atomic count
 * follows its size at each insertion and removal. Creating, loading and copying users share
 * InsertUser; creating and loading draw the ids at random first, while copying reuses the source's
 * ids. The member functions take no directory lock themselves, CopyUserDirectory takes two, and
 * the registry has a lock of its own.
 */
#include "users/CUserProvider.h"

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "config/CLoadConfig.h"

namespace marlox {

namespace {

std::mutex g_registryLock;
std::vector<std::shared_ptr<CUserProvider>> g_registry;

// Ids need no secrecy, only a spread that makes a retry rare; one generator for the process.
int DrawId() {
    // Directories have separate locks, so two of them may draw at the same moment; the generator's
    // state needs this lock of its own.
    static std::mutex generatorLock;
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> lock(generatorLock);
    return std::uniform_int_distribution<int>(0, CClassicUserProvider::kMaxId)(generator);
}

}  // namespace

CUserProvider::~CUserProvider() = default;
void CUserProvider::Shutdown() {}
std::shared_ptr<CUser> CUserProvider::FindUserByName(const char*) { return nullptr; }
std::shared_ptr<CUser> CUserProvider::FindUserById(int) { return nullptr; }
bool CUserProvider::DeleteUser(int) { return false; }
std::shared_ptr<CUser> CUserProvider::CreateUser(int*) { return nullptr; }
std::shared_ptr<CUser> CUserProvider::GetDefaultUser() { return nullptr; }
void CUserProvider::SetDefaultUser(const CUser*) {}
int CUserProvider::GetUserCount() { return 0; }
std::shared_ptr<CUser> CUserProvider::FirstUser() { return nullptr; }
std::shared_ptr<CUser> CUserProvider::NextUser() { return nullptr; }

CClassicUserProvider::~CClassicUserProvider() = default;

void CClassicUserProvider::Shutdown() {}

std::shared_ptr<CUser> CClassicUserProvider::FindUserByName(const char* name) {
    // Comparing a std::string with a null pointer is undefined, so null is answered before the
    // scan.
    if (name == nullptr)
        return nullptr;
    for (const auto& [id, user] : users_) {
        if (user->GetUserName() == name)
            return user;
    }
    return nullptr;
}

std::shared_ptr<CUser> CClassicUserProvider::FindUserById(int id) { return FindClassicUserById(id); }

std::shared_ptr<CClassicUser> CClassicUserProvider::FindClassicUserById(int id) {
    auto found = users_.find(id);
    return found == users_.end() ? nullptr : found->second;
}

bool CClassicUserProvider::DeleteUser(int id) {
    auto found = users_.find(id);
    if (found == users_.end())
        return false;
    // Without this, a later user that happened to draw the freed id would silently become the
    // default user.
    if (defaultUserId == id)
        SetDefaultUser(nullptr);
    users_.erase(found);
    userCount_.store(static_cast<int>(users_.size()));
    return true;
}

// The caller passes an unused id: an existing entry under it would be replaced. The id is set
// before the user enters the map, because Id() reads it without a lock.
std::shared_ptr<CClassicUser> CClassicUserProvider::InsertUser(int id) {
    auto user = std::make_shared<CClassicUser>();
    user->id = id;
    users_[id] = user;
    userCount_.store(static_cast<int>(users_.size()));
    return user;
}

std::shared_ptr<CUser> CClassicUserProvider::CreateUser(int* id) {
    // With 32768 users every id from 0 to 32767 is taken, and the loop below would never find a
    // free one.
    if (users_.size() > static_cast<size_t>(kMaxId))
        return nullptr;
    int newId;
    do {
        newId = DrawId();
    } while (users_.count(newId) != 0);
    std::shared_ptr<CClassicUser> user = InsertUser(newId);
    ApplyRootRights(*user->GetFileSystem());
    if (id != nullptr)
        *id = newId;
    return user;
}

std::shared_ptr<CUser> CClassicUserProvider::GetDefaultUser() { return FindUserById(defaultUserId); }

// Only the id is stored. -1 lies outside the drawn range, so GetDefaultUser then finds nothing and
// returns null.
void CClassicUserProvider::SetDefaultUser(const CUser* user) { defaultUserId = user ? user->Id() : -1; }

int CClassicUserProvider::GetUserCount() { return userCount_.load(); }

std::shared_ptr<CUser> CClassicUserProvider::FirstUser() {
    if (users_.empty()) {
        cursor_.reset();
        return nullptr;
    }
    cursor_ = users_.begin()->first;
    return users_.begin()->second;
}

// Continues with the smallest id above the cursor: with ids 5, 9 and 20 and the cursor at 9, the
// result is 20 even if 9 has just been deleted. After the end the cursor is empty, so further
// calls give null until FirstUser starts again.
std::shared_ptr<CUser> CClassicUserProvider::NextUser() {
    if (!cursor_)
        return nullptr;
    // The cursor holds an id, not a map position, so a user deleted during the iteration does
    // not invalidate it.
    auto next = users_.upper_bound(*cursor_);
    if (next == users_.end()) {
        cursor_.reset();
        return nullptr;
    }
    cursor_ = next->first;
    return next->second;
}

void CClassicUserProvider::RemoveAllUsers() {
    users_.clear();
    userCount_.store(0);
    defaultUserId = -1;
    cursor_.reset();
}

void CClassicUserProvider::Serialize(CLoadConfig& config) {
    if (config.IsWriting()) {
        std::set<std::string> used;
        for (const auto& [id, user] : users_) {
            const std::string base = UserSectionName(user->GetDisplayName());
            std::string section = base;
            // Distinct display names can share a header: a"b and a_b both give "USER=a_b", so the
            // second is written as "USER=a_b #2". The number rises until the insertion succeeds,
            // which also steps past a user really named "a_b #2".
            for (int n = 2; !used.insert(section).second; ++n)
                section = base + " #" + std::to_string(n);
            user->SerializeSection(config, section);
        }
        return;
    }

    RemoveAllUsers();
    std::vector<std::string> names;
    config.ListSections("USER=", names);
    // More names than ids would keep the drawing loop below running forever; sections beyond 32768
    // are dropped.
    if (names.size() > static_cast<size_t>(kMaxId) + 1)
        names.resize(static_cast<size_t>(kMaxId) + 1);
    // Fresh random ids, given in ascending order to the sections in file order.
    std::set<int> ids;
    // The set discards repeated draws, so the loop runs until there is one distinct id per
    // section.
    while (ids.size() < names.size())
        ids.insert(DrawId());
    auto nextId = ids.begin();
    for (const std::string& name : names) {
        std::shared_ptr<CClassicUser> user = InsertUser(*nextId++);
        ApplyRootRights(*user->GetFileSystem());
        // Serialize reads from the current section, so the selection has to come first.
        config.SelectSection("USER=" + name);
        user->SetDisplayName(name);
        user->Serialize(config);
        if (user->GetUserName().empty() && !user->HasPassword())
            SetDefaultUser(user.get());
    }
}

bool CopyUserDirectory(CUserProvider& sourceBase, CUserProvider& targetBase) {
    auto* source = dynamic_cast<CClassicUserProvider*>(&sourceBase);
    auto* target = dynamic_cast<CClassicUserProvider*>(&targetBase);
    if (source == nullptr || target == nullptr || source == target)
        return false;
    // A working copy is filled from the live directory and later copied back over it, so the
    // two directions meet; both locks are taken at once, without an order that could deadlock.
    std::scoped_lock locks(source->Mutex(), target->Mutex());
    // The iterator moves on before the deletion, since erasing a map entry invalidates only
    // iterators to that entry.
    for (auto it = target->users_.begin(); it != target->users_.end();) {
        const int id = it->first;
        ++it;
        if (source->users_.count(id) == 0)
            target->DeleteUser(id);
    }
    for (const auto& [id, sourceUser] : source->users_) {
        std::shared_ptr<CClassicUser> targetUser = target->FindClassicUserById(id);
        if (!targetUser)
            targetUser = target->InsertUser(id);
        // A user already in the target is updated in place, so a request holding it sees the new
        // contents on its next read.
        CopyUser(*sourceUser, *targetUser);
    }
    // Both directories now use the same ids, so the copied id names the target's own user. It is
    // set last because the deletions above may have reset it.
    target->defaultUserId = source->defaultUserId;
    return true;
}

void RegisterUserProvider(std::shared_ptr<CUserProvider> directory) {
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_registry.push_back(std::move(directory));
}

std::shared_ptr<CUserProvider> GetUserDirectory() {
    std::lock_guard<std::mutex> lock(g_registryLock);
    return g_registry.empty() ? nullptr : g_registry.front();
}

// The list is moved out under the lock and shut down after its release, so a Shutdown that asks
// for the registry does not block on it; GetUserDirectory already gives null by then.
void ShutdownUserProviders() {
    std::vector<std::shared_ptr<CUserProvider>> directories;
    {
        std::lock_guard<std::mutex> lock(g_registryLock);
        directories.swap(g_registry);
    }
    for (const auto& directory : directories)
        directory->Shutdown();
}

void ClearUserProviders() {
    std::lock_guard<std::mutex> lock(g_registryLock);
    g_registry.clear();
}

}  // namespace marlox
