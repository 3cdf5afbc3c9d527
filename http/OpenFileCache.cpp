#include "http/OpenFileCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/OwnFiles.h"
#include "net/CNetwork.h"

namespace marlox::open_file_cache {
namespace {

struct Entry {
    std::string path;  // its capacity is kept from one file to the next
    // The mapping folder the file was opened beneath (empty: opened by its name), and whether
    // that mapping follows links.
    std::string folder;
    bool followLinks = false;
    OpenFile file;
    int64_t usedMs = 0;
};

// One worker's files. Its lock is taken by its worker and, once a second, by Sweep: it is
// never contended for long, and nothing slow (no stat, no close) happens under it.
struct Shelf {
    std::mutex lock;
    Entry entries[kPerWorker];
    Shelf();
    ~Shelf();
};

// Every worker's shelf, for Sweep.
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

// Whether now, a fresh stat of a file's name, describes the file opened with stat opened.
bool Unchanged(const struct stat& opened, const struct stat& now) {
    return now.st_dev == opened.st_dev && now.st_ino == opened.st_ino && now.st_mode == opened.st_mode &&
           now.st_uid == opened.st_uid && now.st_gid == opened.st_gid && now.st_size == opened.st_size &&
           now.st_mtim.tv_sec == opened.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;
}

// The file is shared only once it is open: a failed open (out of descriptors, say) makes no
// shared record, whose release the undefined-behaviour sanitizer checks through a pipe, which
// then fails and is reported as a bad object.
OpenFile OpenNew(const char* path, bool& outOfDescriptors, const fs::MappedPath* mapped) {
    auto file = std::make_unique<CDiskFile>();
    if (mapped != nullptr) {
        int error = 0;
        const fs::MappingFolder folder = fs::OpenMappingFolder(*mapped->folder, mapped->followLinks, error);
        FileDescriptor fd;
        if (folder)
            error = folder->OpenAt(mapped->relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, fd);
        if (error != 0 || file->Adopt(std::move(fd), CDiskFile::MODE_READ) != 0) {
            outOfDescriptors = error == EMFILE || error == ENFILE;
            return nullptr;
        }
    } else if (file->Open(path, CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0) {
        outOfDescriptors = file->OutOfDescriptors();
        return nullptr;
    }
    // The server's own files (its configuration, its key) are never served: as if missing.
    if (fs::OwnFiles::IsOwnOpenFile(file->Descriptor(), file->OpenedStat()))
        return nullptr;
    return OpenFile(std::move(file));
}

// Whether entry holds the file path names, opened the way mapped asks.
bool SameFile(const Entry& entry, const char* path, const fs::MappedPath* mapped) {
    if (!entry.file || entry.path != path)
        return false;
    if (mapped == nullptr)
        return entry.folder.empty();
    return entry.followLinks == mapped->followLinks && entry.folder == *mapped->folder;
}

// This worker's shelf, made on its first download.
Shelf& WorkerShelf() {
    thread_local Shelf shelf;
    return shelf;
}

}  // namespace

OpenFile Open(const char* path, bool& outOfDescriptors, const fs::MappedPath* mapped) {
    outOfDescriptors = false;
    if (mapped != nullptr && !mapped->IsBeneath())
        mapped = nullptr;
    if (!CNetwork::OnWorkerThread())
        return OpenNew(path, outOfDescriptors, mapped);
    Shelf& shelf = WorkerShelf();
    const int64_t now = CNetwork::CoarseMilliseconds();
    OpenFile kept;
    {
        std::lock_guard<std::mutex> guard(shelf.lock);
        for (Entry& entry : shelf.entries) {
            if (SameFile(entry, path, mapped)) {
                kept = entry.file;
                entry.usedMs = now;
                break;
            }
        }
    }
    if (kept) {
        struct stat named;
        if (::stat(path, &named) == 0 && Unchanged(kept->OpenedStat(), named))
            return kept;
    }
    OpenFile file = OpenNew(path, outOfDescriptors, mapped);
    const bool keep = file && file->OpenedSize() <= kMaxKeptSize;
    if (!keep && !kept)
        return file;
    // The new file takes the place of the stale one, else an empty place or the one used
    // longest ago. A stale file whose name no longer opens, or opens a file too large to keep,
    // leaves its place empty.
    OpenFile dropped;  // closed outside the lock
    {
        std::lock_guard<std::mutex> guard(shelf.lock);
        Entry* place = nullptr;
        for (Entry& entry : shelf.entries) {
            if (kept && entry.file == kept) {
                place = &entry;
                break;
            }
            if (!place || (place->file && (!entry.file || entry.usedMs < place->usedMs)))
                place = &entry;
        }
        // Sweep may have dropped the stale file meanwhile: then nothing else is to go.
        if (keep || place->file == kept) {
            dropped = std::move(place->file);
            place->file = nullptr;
            if (keep) {
                place->path.assign(path);
                if (mapped != nullptr)
                    place->folder.assign(*mapped->folder);
                else
                    place->folder.clear();
                place->followLinks = mapped != nullptr && mapped->followLinks;
                place->file = file;
                place->usedMs = now;
            }
        }
    }
    return file;
}

void Sweep(int64_t nowMs) {
    std::vector<OpenFile> dropped;  // closed outside the locks
    std::lock_guard<std::mutex> shelvesGuard(g_shelvesLock);
    for (Shelf* shelf : g_shelves) {
        std::lock_guard<std::mutex> guard(shelf->lock);
        for (Entry& entry : shelf->entries) {
            if (entry.file && nowMs - entry.usedMs >= kIdleMs) {
                dropped.push_back(std::move(entry.file));
                entry.file = nullptr;
            }
        }
    }
}

int KeptCount() {
    int count = 0;
    std::lock_guard<std::mutex> shelvesGuard(g_shelvesLock);
    for (Shelf* shelf : g_shelves) {
        std::lock_guard<std::mutex> guard(shelf->lock);
        for (const Entry& entry : shelf->entries)
            count += entry.file != nullptr;
    }
    return count;
}

}  // namespace marlox::open_file_cache
