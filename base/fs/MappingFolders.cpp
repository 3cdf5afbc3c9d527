#include "base/fs/MappingFolders.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

namespace marlox::fs {

namespace {

struct Kept {
    std::string path;
    bool followLinks = false;
    MappingFolder folder;
    int64_t usedMs = 0;
};

std::mutex g_lock;
Kept g_kept[kKeptMappingFolders];

int64_t NowMs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

MappingFolder OpenMappingFolder(const std::string& realPath, bool followLinks, int& error) {
    error = 0;
    const int64_t now = NowMs();
    MappingFolder kept;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (Kept& entry : g_kept) {
            if (entry.folder && entry.followLinks == followLinks && entry.path == realPath) {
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
    std::lock_guard<std::mutex> guard(g_lock);
    Kept* place = nullptr;
    for (Kept& entry : g_kept) {
        if (kept && entry.folder == kept) {
            place = &entry;
            break;
        }
        if (place == nullptr || (place->folder && (!entry.folder || entry.usedMs < place->usedMs)))
            place = &entry;
    }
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
    std::vector<MappingFolder> dropped;  // closed outside the lock
    std::lock_guard<std::mutex> guard(g_lock);
    for (Kept& entry : g_kept) {
        if (entry.folder && now - entry.usedMs >= kMappingFolderIdleMs) {
            dropped.push_back(std::move(entry.folder));
            entry.folder = nullptr;
        }
    }
}

int KeptMappingFolderCount() {
    int count = 0;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Kept& entry : g_kept)
        count += entry.folder != nullptr;
    return count;
}

}  // namespace marlox::fs
