/*
 * Hands out shared handles of mapped folders and keeps up to kKeptMappingFolders of them per
 * thread for reuse. OpenMappingFolder looks in its thread's Shelf, checks outside the lock that
 * the path still names the kept inode, and otherwise opens the folder and shelves the new handle.
 * SweepMappingFolders and KeptMappingFolderCount reach every thread's shelf through g_shelves;
 * they lock that list first and then one shelf, an order that new code must keep to avoid a
 * deadlock.
 */
#include "base/fs/MappingFolders.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace marlox::fs {

namespace {

// A slot is free while folder is null; path and followLinks may then still hold old values, so
// folder is tested first.
struct Kept {
    std::string path;
    bool followLinks = false;
    MappingFolder folder;
    int64_t usedMs = 0;
};

// One thread's handles. Its lock is taken by its thread and, once a second, by Sweep: it is never
// contended for long, and no system call runs under it. A thread's handles are closed when the
// thread ends (an engine worker, at CNetwork::Stop).
struct Shelf {
    std::mutex lock;
    Kept kept[kKeptMappingFolders];
    Shelf();
    ~Shelf();
};

// Held while a Shelf joins or leaves the list: a thread that ends during a sweep waits in ~Shelf
// until the sweep is done with its shelf.
std::mutex g_shelvesLock;
std::vector<Shelf*> g_shelves;

Shelf::Shelf() {
    std::lock_guard<std::mutex> guard(g_shelvesLock);
    g_shelves.push_back(this);
}

Shelf::~Shelf() {
    std::lock_guard<std::mutex> guard(g_shelvesLock);
    g_shelves.erase(std::find(g_shelves.begin(), g_shelves.end(), this));
}

Shelf& ThreadShelf() {
    thread_local Shelf shelf;
    return shelf;
}

int64_t NowMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

MappingFolder OpenMappingFolder(const std::string& realPath, bool followLinks, int& error) {
    error = 0;
    const int64_t now = NowMs();
    Shelf& shelf = ThreadShelf();
    MappingFolder kept;
    {
        std::lock_guard<std::mutex> guard(shelf.lock);
        for (Kept& entry : shelf.kept) {
            if (entry.folder && entry.followLinks == followLinks && entry.path == realPath) {
                // This copy keeps the folder open even if Sweep clears the slot while stat runs
                // below without the lock.
                kept = entry.folder;
                entry.usedMs = now;
                break;
            }
        }
    }
    if (kept) {
        struct stat named;
        if (::stat(realPath.c_str(), &named) == 0 && named.st_dev == kept->Device() && named.st_ino == kept->Inode())
            return kept;
    }
    auto opened = std::make_shared<CBeneathFolder>();
    error = opened->Open(realPath, followLinks);
    MappingFolder folder;
    if (error == 0)
        folder = std::move(opened);
    MappingFolder dropped;  // closed outside the lock
    std::lock_guard<std::mutex> guard(shelf.lock);
    Kept* place = nullptr;
    // Picks the slot that held the outdated handle, else a free one, else the one with the
    // smallest usedMs: among full slots used at 500, 200 and 900, the one at 200 makes room.
    for (Kept& entry : shelf.kept) {
        if (kept && entry.folder == kept) {
            place = &entry;
            break;
        }
        if (place == nullptr || (place->folder && (!entry.folder || entry.usedMs < place->usedMs)))
            place = &entry;
    }
    // After a failed open only the outdated handle is cleared; a slot that holds another folder
    // stays as it is.
    if (folder || place->folder == kept) {
        dropped = std::move(place->folder);
        place->folder = folder;
        if (folder) {
            place->path = realPath;
            place->followLinks = followLinks;
            place->usedMs = now;
        }
    }
    return folder;
}

void SweepMappingFolders() {
    const int64_t now = NowMs();
    std::vector<MappingFolder> dropped;  // closed outside the locks
    std::lock_guard<std::mutex> shelvesGuard(g_shelvesLock);
    for (Shelf* shelf : g_shelves) {
        std::lock_guard<std::mutex> guard(shelf->lock);
        for (Kept& entry : shelf->kept) {
            if (entry.folder && now - entry.usedMs >= kMappingFolderIdleMs) {
                dropped.push_back(std::move(entry.folder));
                entry.folder = nullptr;
            }
        }
    }
}

int KeptMappingFolderCount() {
    int count = 0;
    std::lock_guard<std::mutex> shelvesGuard(g_shelvesLock);
    for (Shelf* shelf : g_shelves) {
        std::lock_guard<std::mutex> guard(shelf->lock);
        for (const Kept& entry : shelf->kept)
            count += entry.folder != nullptr;
    }
    return count;
}

}  // namespace marlox::fs
