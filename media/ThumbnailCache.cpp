/*
 * Keeps encoded thumbnails as files in one folder, with an in-memory index that decides what
 * counts as present and what is removed first. Opening rebuilds the index from the files'
 * modification times; after that, reads and writes move their entry to the front of a list, and
 * eviction takes entries from the back. The list, the map into it and the byte total describe the
 * same set of files and change together under the lock. File contents are read and written outside
 * that lock, so lookups of other keys need not wait for them.
 */
#include "media/ThumbnailCache.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace marlox {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".part";

}  // namespace

// The longest name is 80 characters: four fields of 16 digits, three dashes, then a dash, up to
// ten digits of box, a dash and the format letter. It fits the 96 bytes with its terminator. A
// time before the epoch prints as its two's complement, so -1 becomes sixteen f digits.
std::string ThumbKey::Name() const {
    char name[96];
    std::snprintf(name, sizeof(name), "%016" PRIx64 "-%016" PRIx64 "-%016" PRIx64 "-%016" PRIx64 "-%u-%c", device,
                  inode, size, static_cast<uint64_t>(modifiedNs), box, format == 1 ? 'j' : 'w');
    return name;
}

bool ThumbnailCache::Open() {
    std::error_code error;
    stdfs::create_directories(folder_, error);
    // This test decides, not the error from creating the folder, so a folder that already exists
    // is accepted.
    if (!stdfs::is_directory(folder_, error))
        return false;
    struct Found {
        std::string name;
        uint64_t bytes;
        stdfs::file_time_type used;
    };
    std::vector<Found> found;
    for (stdfs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(kTemporarySuffix)) {
            stdfs::remove(it->path(), error);
            error.clear();
            continue;
        }
        // Kept apart from error, which the loop condition tests, so that one unreadable entry does
        // not end the walk.
        std::error_code entryError;
        if (!it->is_regular_file(entryError))
            continue;
        const uint64_t bytes = it->file_size(entryError);
        const stdfs::file_time_type used = it->last_write_time(entryError);
        if (!entryError)
            found.push_back({name, bytes, used});
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
    std::lock_guard<std::mutex> guard(lock_);
    order_.clear();
    index_.clear();
    bytes_ = 0;
    for (const Found& file : found)
        Touch(file.name, file.bytes);  // oldest first: the newest ends at the front
    // The folder may hold more than limit_ allows, for instance when the limit is lower than in
    // the last run.
    EvictLocked();
    return true;
}

// The caller holds lock_. The old size is subtracted before the new one is added: with a total of
// 1000, replacing 300 bytes by 500 goes through 700 to 1200. The name must not be a reference to
// the listed entry's own string, which is erased before the name is used again.
void ThumbnailCache::Touch(const std::string& name, uint64_t bytes) {
    auto it = index_.find(name);
    if (it != index_.end()) {
        bytes_ -= it->second->bytes;
        order_.erase(it->second);
        index_.erase(it);
    }
    order_.push_front(Entry{name, bytes});
    index_.emplace(name, order_.begin());
    bytes_ += bytes;
}

bool ThumbnailCache::Read(const ThumbKey& key, std::string& bytes) {
    const std::string name = key.Name();
    {
        // Held for the index check only. The file may be evicted before it is opened below, and
        // the failed open is then an ordinary miss.
        std::lock_guard<std::mutex> guard(lock_);
        if (index_.find(name) == index_.end())
            return false;
    }
    const stdfs::path path = stdfs::path(folder_) / name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // An empty file counts as a miss, so no caller receives a picture of zero bytes.
    if (in.bad() || bytes.empty())
        return false;
    // The file's time says when it was last used, for the order after a restart.
    std::error_code error;
    // A failure here is ignored: the bytes are already read, and only the order after a restart
    // suffers.
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now(), error);
    std::lock_guard<std::mutex> guard(lock_);
    Touch(name, bytes.size());
    return true;
}

bool ThumbnailCache::Write(const ThumbKey& key, std::string_view bytes) {
    const std::string name = key.Name();
    uint64_t counter;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Gives each write its own temporary file, so two threads storing the same key do not
        // write into each other's. The suffix stays last in the name because Open recognises
        // leftovers by it.
        counter = ++temporaryCounter_;
    }
    const stdfs::path path = stdfs::path(folder_) / name;
    const stdfs::path temporary =
        stdfs::path(folder_) / (name + "." + std::to_string(counter) + std::string(kTemporarySuffix));
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a full disk may show only now; the stream is
        // tested after it for that reason.
        out.close();
        if (!out) {
            std::error_code error;
            stdfs::remove(temporary, error);
            return false;
        }
    }
    std::error_code error;
    // Both names are in the same folder, so the rename replaces any older file in one step.
    stdfs::rename(temporary, path, error);
    if (error) {
        stdfs::remove(temporary, error);
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    Touch(name, bytes.size());
    // A thumbnail larger than limit_ evicts everything, itself included, and Write still returns
    // true.
    EvictLocked();
    return true;
}

// The caller holds lock_. With a limit of 100 and sizes 60, 50 and 30 from newest to oldest, the
// total falls from 140 to 110 to 60, and the newest stays.
void ThumbnailCache::EvictLocked() {
    while (bytes_ > limit_ && !order_.empty()) {
        const Entry& oldest = order_.back();
        std::error_code error;
        stdfs::remove(stdfs::path(folder_) / oldest.name, error);
        bytes_ -= oldest.bytes;
        // Must precede pop_back, which destroys the entry that oldest refers to.
        index_.erase(oldest.name);
        order_.pop_back();
    }
}

// Does not count as a use, so the eviction order stays as it was.
bool ThumbnailCache::Has(const ThumbKey& key) const {
    const std::string name = key.Name();
    std::lock_guard<std::mutex> guard(lock_);
    return index_.count(name) != 0;
}

uint64_t ThumbnailCache::Bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

size_t ThumbnailCache::Count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return order_.size();
}

}  // namespace marlox
