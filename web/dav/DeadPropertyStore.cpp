/*
 * Keeps properties in a map from device and inode to an entry, guarded by one mutex, and writes
 * the whole map to its file after a change. A change is made in memory first and then saved; when
 * saving fails, the previous entry is put back. An entry is used only while its kind and
 * modification time equal those of the item asked about. The byte total and an atomic item count
 * are recomputed when entries or values change, and that count lets most calls on an empty store
 * return without taking the mutex.
 */
#include "web/dav/DeadPropertyStore.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/CDiskFile.h"
#include "config/CLoadConfig.h"

namespace marlox {

namespace {

constexpr char kSectionPrefix[] = "ITEM=";

// '%' has to be in this set, or Decode would take a literal one for the start of an escape. Bytes
// from 0x80 up are not, so UTF-8 text is stored as it is.
bool NeedsEscape(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%' || c == '"' || c == '\\'; }

// The text "50%" followed by a NUL becomes "50%25%00". At worst the result is three times as long
// as the input.
std::string Encode(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (NeedsEscape(u)) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// Lowercase digits are refused: Encode writes uppercase only, and a failure here makes Load reject
// the file.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Decode(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text. In "%41" the last index is 2, below the size of 3,
        // and the result is "A"; in "%4" index 2 is outside, so decoding fails.
        const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>((high << 4) | low);
        // With the loop's own increment this passes the three characters of the escape.
        i += 2;
    }
    return true;
}

// 5 seconds and 7 nanoseconds give "5.000000007". The nanoseconds are padded to nine digits so
// that the text also reads as a decimal fraction.
std::string TimeText(int64_t seconds, int64_t nanoseconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64, seconds, nanoseconds);
    return text;
}

// The part after the point is taken as a whole count of nanoseconds, not as a fraction:
// "5.000000007" gives 7, and so would "5.7". Missing digits, trailing text or a count of a full
// second or more fail, and the outputs may have been changed by then.
bool ParseTime(const std::string& text, int64_t& seconds, int64_t& nanoseconds) {
    char* end = nullptr;
    seconds = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '.')
        return false;
    const char* fraction = end + 1;
    nanoseconds = std::strtoll(fraction, &end, 10);
    return end != fraction && *end == 0 && nanoseconds >= 0 && nanoseconds < 1000000000;
}

}  // namespace

DeadPropertyStore::Identity DeadPropertyStore::IdentityOf(const struct stat& st) {
    Identity item;
    item.device = static_cast<uint64_t>(st.st_dev);
    item.inode = static_cast<uint64_t>(st.st_ino);
    item.folder = S_ISDIR(st.st_mode);
    item.modified = static_cast<int64_t>(st.st_mtim.tv_sec);
    item.modifiedNanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return item;
}

DeadPropertyStore::DeadPropertyStore(std::string fileName, size_t capBytes)
    : fileName_(std::move(fileName)), capBytes_(capBytes) {}

// Device and inode are left out because the entry was looked up by them. The nanoseconds must
// match too, so two files made within the same second are still told apart where the file system
// records finer times.
bool DeadPropertyStore::Current(const Entry& entry, const Identity& item) {
    return entry.folder == item.folder && entry.modified == item.modified &&
           entry.modifiedNanoseconds == item.modifiedNanoseconds;
}

// One name of 25 bytes with a value of 100 counts as 96 + 25 + 100 = 221. The raw value is
// counted, not its longer encoded form in the file.
size_t DeadPropertyStore::EntryBytes(const Entry& entry) {
    size_t bytes = kItemOverhead;
    for (const auto& [name, value] : entry.values)
        bytes += name.size() + value.size();
    return bytes;
}

// The caller holds lock_. The release store pairs with the acquire load in Empty(), which reads
// the count without the mutex.
void DeadPropertyStore::recount_locked() {
    bytes_ = 0;
    for (const auto& [key, entry] : entries_)
        bytes_ += EntryBytes(entry);
    items_.store(entries_.size(), std::memory_order_release);
}

bool DeadPropertyStore::Load() {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.clear();
    recount_locked();
    if (fileName_.empty() || CDiskFile::QueryPathKind(fileName_.c_str()) == CDiskFile::PATH_MISSING)
        return true;
    CLoadConfig config;
    bool ok = true;
    try {
        config.OpenRead(fileName_);
        std::vector<std::string> sections;
        config.ListSections(kSectionPrefix, sections);
        for (const std::string& section : sections) {
            unsigned long long device = 0;
            unsigned long long inode = 0;
            char tail = 0;
            // The extra %c catches trailing text: "8:12" converts two fields and is accepted,
            // "8:12x" converts three and "8" only one, and both are refused.
            if (std::sscanf(section.c_str(), "%llu:%llu%c", &device, &inode, &tail) != 2) {
                ok = false;
                break;
            }
            config.SelectSection(kSectionPrefix + section);
            Entry entry;
            int folder = 0;
            int count = 0;
            std::string modified;
            config.ReadInt("Folder", folder, 0);
            config.ReadInt("Count", count, 0);
            // ok is still true here, as the loop is left at the first failure, so assigning it
            // hides no earlier error.
            ok = config.ReadString("Modified", modified) == 0 &&
                 ParseTime(modified, entry.modified, entry.modifiedNanoseconds) && count >= 0;
            entry.folder = folder != 0;
            for (int i = 0; ok && i < count; ++i) {
                std::string name;
                std::string value;
                std::string decoded;
                // Index i pairs a Name with its Value, in the way serialize_locked numbers them
                // from 0.
                ok = config.ReadString("Name", name, nullptr, i) == 0 &&
                     config.ReadString("Value", value, nullptr, i) == 0 && Decode(value, decoded);
                if (ok)
                    entry.values[name] = std::move(decoded);
            }
            if (!ok)
                break;
            entries_[{device, inode}] = std::move(entry);
        }
        config.Close();
    } catch (int) {
        // CLoadConfig reports failures by throwing an int; here they become the same false as a
        // malformed section.
        ok = false;
    }
    if (!ok)
        entries_.clear();
    recount_locked();
    return ok;
}

// Load reads these same keys and indices, so the two must change together. Names are written
// without encoding: those from DeadPropertyKey are a plain prefix and hexadecimal digits.
void DeadPropertyStore::serialize_locked(CLoadConfig& config) {
    for (const auto& [key, entry] : entries_) {
        config.SelectSection(kSectionPrefix + std::to_string(key.first) + ":" + std::to_string(key.second));
        config.WriteInt("Folder", entry.folder ? 1 : 0);
        config.WriteString("Modified", TimeText(entry.modified, entry.modifiedNanoseconds));
        config.WriteInt("Count", static_cast<int>(entry.values.size()));
        int i = 0;
        for (const auto& [name, value] : entry.values) {
            config.WriteString("Name", name, i);
            config.WriteString("Value", Encode(value), i);
            ++i;
        }
    }
}

bool DeadPropertyStore::save_locked() {
    // A store kept in memory counts as saved; returning false would make the callers undo their
    // change.
    if (fileName_.empty())
        return true;
    CLoadConfig config;
    try {
        config.OpenWrite(fileName_);
        serialize_locked(config);
        config.Save();
    } catch (int) {
        return false;
    }
    return true;
}

std::map<std::string, std::string> DeadPropertyStore::Read(const Identity& item) {
    if (Empty())
        return {};
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find({item.device, item.inode});
    if (found == entries_.end() || !Current(found->second, item))
        return {};
    // The result is a copy, so the caller can go through it after the mutex is released.
    return found->second.values;
}

int DeadPropertyStore::Write(const Identity& item, const std::string& name, std::string_view value) {
    const std::string encoded = Encode(value);
    // The encoded text is what must fit: 100 NUL bytes count as 300 characters. Checking before
    // the lock leaves nothing to undo.
    if (!CLoadConfig::StringFits("Value", encoded, 9999) || !CLoadConfig::StringFits("Name", name, 9999))
        return E2BIG;
    std::lock_guard<std::mutex> guard(lock_);
    const Key key{item.device, item.inode};
    const auto found = entries_.find(key);
    const bool existed = found != entries_.end();
    Entry before;
    if (existed)
        before = found->second;
    Entry entry;
    // An outdated entry belonged to a removed item whose inode this one reuses: it goes whole.
    if (existed && Current(before, item))
        entry = before;
    entry.folder = item.folder;
    entry.modified = item.modified;
    entry.modifiedNanoseconds = item.modifiedNanoseconds;
    entry.values[name] = std::string(value);
    // The old entry's share comes off first, whether it is current or outdated. With 1000 bytes in
    // use, replacing an entry of 221 by one of 261 gives 1040. The subtraction cannot wrap, as
    // bytes_ includes the old entry, and a refusal comes before the map is touched.
    const size_t bytes = bytes_ - (existed ? EntryBytes(before) : 0) + EntryBytes(entry);
    if (bytes > capBytes_)
        return ENOSPC;
    entries_[key] = std::move(entry);
    if (!save_locked()) {
        // An outdated entry is restored as well, so a failed write leaves the map exactly as it
        // was.
        if (existed)
            entries_[key] = std::move(before);
        else
            entries_.erase(key);
        recount_locked();
        return EIO;
    }
    recount_locked();
    return 0;
}

int DeadPropertyStore::Remove(const Identity& item, const std::string& name) {
    if (Empty())
        return 0;
    std::lock_guard<std::mutex> guard(lock_);
    const Key key{item.device, item.inode};
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return 0;
    const Entry before = found->second;
    if (!Current(before, item)) {
        entries_.erase(found);  // a removed item's: nothing of this one to remove
    } else {
        // When the name was not there nothing changed, and the file is not rewritten.
        if (found->second.values.erase(name) == 0)
            return 0;
        // An entry without values is not kept, so that the item count can fall to zero and the
        // lock-free shortcut works again.
        if (found->second.values.empty())
            entries_.erase(found);
    }
    if (!save_locked()) {
        entries_[key] = before;
        recount_locked();
        return EIO;
    }
    recount_locked();
    return 0;
}

int DeadPropertyStore::Follow(const Identity& before, const Identity& after) {
    if (Empty())
        return 0;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = entries_.find({before.device, before.inode});
    // Nothing is done for an unknown item, for an entry already outdated before the change, which
    // must not be revived, or when the new times equal the old.
    if (found == entries_.end() || !Current(found->second, before) || Current(found->second, after))
        return 0;
    const Entry old = found->second;
    // Only the times move. They do not count towards the size, so no recount is needed here.
    found->second.modified = after.modified;
    found->second.modifiedNanoseconds = after.modifiedNanoseconds;
    if (!save_locked()) {
        found->second = old;
        return EIO;
    }
    return 0;
}

// Kind and times are not checked, so true is only a hint that a lookup is worthwhile; Read decides
// whether the entry still applies.
bool DeadPropertyStore::MayHold(uint64_t device, uint64_t inode) {
    if (Empty())
        return false;
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.count({device, inode}) != 0;
}

size_t DeadPropertyStore::BytesUsed() {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

namespace {
std::shared_ptr<DeadPropertyStore>& Registry() {
    static std::shared_ptr<DeadPropertyStore> store;
    return store;
}
}  // namespace

// A plain assignment without a lock, so it must not run while other threads may be fetching the
// store.
void SetDeadPropertyStore(std::shared_ptr<DeadPropertyStore> store) { Registry() = std::move(store); }

const std::shared_ptr<DeadPropertyStore>& GetDeadPropertyStore() { return Registry(); }

}  // namespace marlox
