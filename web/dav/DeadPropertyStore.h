#pragma once
// DeadPropertyStore: the dead properties of the items whose file system refuses extended
// attributes (FAT, ramfs...), kept in a file of the server's own beside config.ini
// (kDeadPropertyStoreFile), never inside a share. Each item is known by its identity on the disk
// (device and inode, as fstat gives them); its properties are the attribute names and values that
// extended attributes would hold (web/dav/DeadProperties.h).
//
// A removed item's inode may be given to a later one. So each entry also keeps the item's kind
// (file or folder) and its modification time to the nanosecond, and is given only to an item that
// still has them: a later file reusing the inode was made at another moment, and its entry is
// dropped. The modification time, not the change time, because a rename (MOVE) changes the
// change time and the properties are meant to follow the item; the price is that a change of
// content (or of a folder's entries) by anything but the properties' own writer drops them.
// Where the server itself sets an item's times (the Win32 time properties), Follow moves the
// entry to the new time.
//
// Persistence: the whole store is written at each change through a temporary file renamed over
// the old one (CLoadConfig::Save, which fsyncs, and registers the file as one of the server's
// own, fs::OwnFiles). One section "ITEM=device:inode" per item; the values are percent-encoded
// (NUL, '%', CR and LF), so one value holds at most about kMaxLineLength bytes. The store holds at
// most capBytes of names and values (and a small overhead per item): beyond, ENOSPC.
//
// Threads: every operation takes the store's one mutex for its length, the file's write included.
// The process's store is made by the shell at start (SetDeadPropertyStore), before any request.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace marlox {

class CLoadConfig;

inline constexpr char kDeadPropertyStoreFile[] = "davproperties.ini";

class DeadPropertyStore {
public:
    struct Identity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool folder = false;
        int64_t modified = 0;  // seconds
        int64_t modifiedNanoseconds = 0;
    };
    static Identity IdentityOf(const struct stat& st);

    static constexpr size_t kDefaultCapBytes = size_t{4} << 20;
    // Overhead counted per item against the cap.
    static constexpr size_t kItemOverhead = 96;

    // fileName empty: kept in memory only.
    DeadPropertyStore(std::string fileName, size_t capBytes);

    // Reads the file (a missing one is an empty store). False when it cannot be read: the store
    // is then empty and the file left as it is.
    bool Load();

    // The values (attribute name -> value) of item; empty for an unknown or outdated entry.
    std::map<std::string, std::string> Read(const Identity& item);
    // Stores one value; 0, E2BIG (a value too long for a line), ENOSPC (beyond the cap) or EIO
    // (the file cannot be written: nothing changed).
    int Write(const Identity& item, const std::string& name, std::string_view value);
    // Removes one value (one that is not there: 0); 0 or EIO.
    int Remove(const Identity& item, const std::string& name);
    // The server changed the times of the item `before` to those of `after`: its entry follows.
    int Follow(const Identity& before, const Identity& after);

    // Whether an entry (current or not) exists for this device and inode: lock-free for an empty
    // store.
    bool MayHold(uint64_t device, uint64_t inode);
    bool Empty() const { return items_.load(std::memory_order_acquire) == 0; }
    size_t BytesUsed();

private:
    struct Entry {
        bool folder = false;
        int64_t modified = 0;
        int64_t modifiedNanoseconds = 0;
        std::map<std::string, std::string> values;
    };
    using Key = std::pair<uint64_t, uint64_t>;

    static bool Current(const Entry& entry, const Identity& item);
    static size_t EntryBytes(const Entry& entry);
    // Writes the whole store; false when it could not.
    bool save_locked();
    void serialize_locked(CLoadConfig& config);
    void recount_locked();

    const std::string fileName_;
    const size_t capBytes_;
    std::mutex lock_;
    std::map<Key, Entry> entries_;
    size_t bytes_ = 0;
    std::atomic<size_t> items_{0};
};

// The process's store (null: none, properties of such items are refused with ENOTSUP).
void SetDeadPropertyStore(std::shared_ptr<DeadPropertyStore> store);
const std::shared_ptr<DeadPropertyStore>& GetDeadPropertyStore();

}  // namespace marlox
