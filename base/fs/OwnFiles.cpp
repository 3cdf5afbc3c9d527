#include "base/fs/OwnFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace marlox::fs {

namespace {

struct Record {
    dev_t device = 0;
    ino_t inode = 0;
    bool folder = false;
    std::string canonical;  // the real path its identity had when registered
};

std::mutex g_lock;
std::map<std::string, Record> g_records;
// One bit per device number (modulo 64) that holds a registered entry: a query about a device
// without one answers at once.
std::atomic<uint64_t> g_devices{0};

uint64_t DeviceBit(dev_t device) { return uint64_t{1} << (static_cast<uint64_t>(device) % 64); }

void RecomputeDevices() {
    uint64_t bits = 0;
    for (const auto& [path, record] : g_records)
        bits |= DeviceBit(record.device);
    g_devices.store(bits, std::memory_order_release);
}

std::string CanonicalPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::string();
    return resolved;
}

// The path the kernel gives the open file fd.
std::string DescriptorPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    return std::string(target, static_cast<size_t>(n));
}

bool LiesIn(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0)
        return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

void Store(const std::string& path, const struct stat& st, std::string canonical) {
    std::lock_guard<std::mutex> guard(g_lock);
    Record& record = g_records[path];
    record.device = st.st_dev;
    record.inode = st.st_ino;
    record.folder = S_ISDIR(st.st_mode);
    record.canonical = std::move(canonical);
    RecomputeDevices();
}

}  // namespace

bool OwnFiles::Add(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        Remove(path);
        return false;
    }
    Store(path, st, CanonicalPath(path));
    return true;
}

bool OwnFiles::AddOpen(const std::string& path, int fd) {
    struct stat st;
    if (path.empty() || ::fstat(fd, &st) != 0)
        return false;
    Store(path, st, DescriptorPath(fd));
    return true;
}

void OwnFiles::Remove(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_records.erase(path) != 0)
        RecomputeDevices();
}

bool OwnFiles::AnyOn(dev_t device) { return (g_devices.load(std::memory_order_acquire) & DeviceBit(device)) != 0; }

bool OwnFiles::IsOwn(dev_t device, ino_t inode) {
    if ((g_devices.load(std::memory_order_acquire) & DeviceBit(device)) == 0)
        return false;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& [path, record] : g_records) {
        if (record.device == device && record.inode == inode)
            return true;
    }
    return false;
}

bool OwnFiles::IsOwnOpenFile(int fd, const struct stat& st) {
    if ((g_devices.load(std::memory_order_acquire) & DeviceBit(st.st_dev)) == 0)
        return false;
    bool folders = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const auto& [path, record] : g_records) {
            if (record.device == st.st_dev && record.inode == st.st_ino)
                return true;
            folders = folders || (record.folder && record.device == st.st_dev);
        }
    }
    if (!folders)
        return false;
    // Below an own folder of the same device: by the path of the descriptor, which names the
    // file as the kernel reached it, whatever links led there.
    const std::string opened = DescriptorPath(fd);
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& [path, record] : g_records) {
        if (record.folder && record.device == st.st_dev && LiesIn(opened, record.canonical))
            return true;
    }
    return false;
}

std::vector<std::string> OwnFiles::Inside(const std::string& folder) {
    std::vector<std::string> found;
    const std::string canonical = CanonicalPath(folder);
    if (canonical.empty())
        return found;
    std::lock_guard<std::mutex> guard(g_lock);
    for (const auto& [path, record] : g_records) {
        if (LiesIn(record.canonical, canonical))
            found.push_back(record.canonical);
    }
    return found;
}

void OwnFiles::ClearForTests() {
    std::lock_guard<std::mutex> guard(g_lock);
    g_records.clear();
    RecomputeDevices();
}

}  // namespace marlox::fs
