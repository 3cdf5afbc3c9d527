#pragma once
// ThumbnailCache: the thumbnails made so far, as files of one folder of the server's state
// (beside config.ini), so that a picture is decoded once however often its thumbnail is asked
// for, across restarts too. A thumbnail is named after what identifies its source's content
// (device, inode, size, modification time in nanoseconds) and what was made of it (box and
// format): a changed file has a new name, and its old thumbnails are never served again; they
// leave the cache as it fills, the ones used longest ago first.
//
// The folder holds at most limitBytes of thumbnails: after each write the oldest files go until
// the total is below it. Files are written under a temporary name and renamed, so a reader never
// sees half a thumbnail, and a crash leaves at worst a temporary file, which Open removes.
//
// Threads: any thread; an internal lock guards the index (no disk access under it except the
// removals of eviction). Every call touches the disk: never call it on an engine worker.

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace marlox {

struct ThumbKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    uint32_t box = 0;
    uint32_t format = 0;

    // "dddddddddddddddd-iiiiiiiiiiiiiiii-ssssssssssssssss-mmmmmmmmmmmmmmmm-256-w" in hexadecimal
    // (w: WebP, j: JPEG).
    std::string Name() const;
    bool operator==(const ThumbKey&) const = default;
};

class ThumbnailCache {
public:
    static constexpr uint64_t kDefaultLimitBytes = 1ull << 30;

    ThumbnailCache(std::string folder, uint64_t limitBytes) : folder_(std::move(folder)), limit_(limitBytes) {}

    // Makes the folder if needed and reads what it holds (the order of use from the files'
    // modification times); temporary files left by an earlier run are removed. False when the
    // folder cannot be made.
    bool Open();
    // The thumbnail of key into bytes; false when the cache has none. A hit counts as a use.
    bool Read(const ThumbKey& key, std::string& bytes);
    // Stores a thumbnail (replacing one of the same key), then evicts down to the limit. False
    // when it could not be written (the disk full: the thumbnail is still served, only not kept).
    bool Write(const ThumbKey& key, std::string_view bytes);

    // Whether the index holds key (no disk access).
    bool Has(const ThumbKey& key) const;

    uint64_t Bytes() const;
    size_t Count() const;
    const std::string& Folder() const { return folder_; }

private:
    struct Entry {
        std::string name;
        uint64_t bytes = 0;
    };
    // Moves name to the front (most recent); adds it when new.
    void Touch(const std::string& name, uint64_t bytes);
    void EvictLocked();

    const std::string folder_;
    const uint64_t limit_;
    mutable std::mutex lock_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    uint64_t bytes_ = 0;
    uint64_t temporaryCounter_ = 0;
};

}  // namespace marlox
