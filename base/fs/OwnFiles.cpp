#include "base/fs/OwnFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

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
// The same for the devices that hold a registered folder (files below it are own too).
std::atomic<uint64_t> g_folderDevices{0};
// One bit per inode number (hashed, modulo 256) of a registered entry: a listing on the device of
// the server's working folder asks about each of its entries, and all but a few of them answer
// here, without taking the lock that four workers listing at once would contend for.
constexpr size_t kInodeWords = 4;
std::atomic<uint64_t> g_inodes[kInodeWords];

uint64_t DeviceBit(dev_t device) { return uint64_t{1} << (static_cast<uint64_t>(device) % 64); }

// Which word and bit of g_inodes stand for an inode number. Inode numbers of one folder are often
// close together: they are mixed before they are cut down.
std::pair<size_t, uint64_t> InodeBit(ino_t inode) {
    const uint64_t mixed = static_cast<uint64_t>(inode) * 0x9E3779B97F4A7C15ULL;
    const unsigned bit = static_cast<unsigned>(mixed >> 56);  // 0..255
    return {bit / 64, uint64_t{1} << (bit % 64)};
}

bool MayBeOwnInode(ino_t inode) {
    const auto [word, bit] = InodeBit(inode);
    return (g_inodes[word].load(std::memory_order_acquire) & bit) != 0;
}

void RecomputeDevices() {
    uint64_t bits = 0;
    uint64_t folders = 0;
    uint64_t inodes[kInodeWords] = {};
    for (const auto& [path, record] : g_records) {
        bits |= DeviceBit(record.device);
        if (record.folder)
            folders |= DeviceBit(record.device);
        const auto [word, bit] = InodeBit(record.inode);
        inodes[word] |= bit;
    }
    // The inode bits first: a query that sees the device's bit sees the inode bits that go with it.
    for (size_t i = 0; i < kInodeWords; ++i)
        g_inodes[i].store(inodes[i], std::memory_order_release);
    g_folderDevices.store(folders, std::memory_order_release);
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

bool OwnFiles::MayBeOwn(dev_t device, ino_t inode) {
    return (g_devices.load(std::memory_order_acquire) & DeviceBit(device)) != 0 && MayBeOwnInode(inode);
}

bool OwnFiles::IsOwn(dev_t device, ino_t inode) {
    if ((g_devices.load(std::memory_order_acquire) & DeviceBit(device)) == 0 || !MayBeOwnInode(inode))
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
    // A download or an archive on the device of the server's working folder: without an own
    // folder there, only an inode whose bit is set needs the lock.
    if ((g_folderDevices.load(std::memory_order_acquire) & DeviceBit(st.st_dev)) == 0 && !MayBeOwnInode(st.st_ino))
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
