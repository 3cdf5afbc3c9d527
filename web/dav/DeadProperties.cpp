/*
 * Reads, writes and removes the dead properties of an open item, trying its extended attributes
 * first and turning to the process's store when the file system answers that it has none. Both
 * places use the same key and the same packed value, so one routine unpacks either. The store
 * recognises an item by a fresh fstat of the descriptor, modification time included, so code that
 * sets an item's times has to use the function here that moves the stored entry along.
 */
#include "web/dav/DeadProperties.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/fs/FileProperties.h"
#include "web/dav/DeadPropertyStore.h"

namespace marlox {

namespace {
constexpr std::string_view kPrefix = "user.dav.";

// Both names are tested because POSIX lets them be different numbers; on Linux they are the same
// one.
bool Unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// The store and the identity of fd, for an item of a file system without extended attributes.
DeadPropertyStore* StoreFor(int fd, DeadPropertyStore::Identity& item) {
    // The pointer is borrowed: the registry's shared_ptr keeps the store alive, so it is used
    // within the call and not kept.
    DeadPropertyStore* store = GetDeadPropertyStore().get();
    struct stat st {};
    if (store == nullptr || ::fstat(fd, &st) != 0)
        return nullptr;
    item = DeadPropertyStore::IdentityOf(st);
    return store;
}

// Appends the property that value ("ns", NUL, "name", NUL, XML) holds; false when it is not one.
bool AppendProperty(const std::string& value, std::vector<DavDeadProperty>& out) {
    const size_t first = value.find('\0');
    // The second search is skipped when the first finds nothing, because npos + 1 wraps to 0 and
    // would search from the front again. For "D:", NUL, "a", NUL, "<a/>" the two positions are 2
    // and 4; a NUL after the second stays in the XML.
    const size_t second = first == std::string::npos ? first : value.find('\0', first + 1);
    if (second == std::string::npos)
        return false;
    DavDeadProperty property;
    property.name.ns = value.substr(0, first);
    property.name.name = value.substr(first + 1, second - first - 1);
    property.xml = value.substr(second + 1);
    out.push_back(std::move(property));
    return true;
}

// The item's properties kept in the store (none when there is no store).
void ReadStored(int fd, std::vector<DavDeadProperty>& out) {
    DeadPropertyStore::Identity item;
    DeadPropertyStore* store = StoreFor(fd, item);
    if (store == nullptr)
        return;
    for (const auto& [key, value] : store->Read(item)) {
        if (key.compare(0, kPrefix.size(), kPrefix) == 0)
            (void)AppendProperty(value, out);
    }
}
}  // namespace

// The hash is 64-bit FNV-1a: each byte is XORed in, then multiplied. Changing it, or the order of
// the parts, would orphan every property already written under the old key.
std::string DeadPropertyKey(const DavPropertyName& name) {
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](std::string_view text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ULL;
        }
    };
    mix(name.ns);
    // The separator keeps "ab" + "c" apart from "a" + "bc". The length is given because a
    // string_view made from the bare literal would stop at the NUL and be empty.
    mix(std::string_view("\0", 1));
    mix(name.name);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kPrefix) + digits;
}

int ReadDeadProperties(int fd, std::vector<DavDeadProperty>& out) {
    out.clear();
    std::vector<std::string> names;
    int error = fs::ListAttributes(fd, names);
    if (Unsupported(error)) {
        // Without a store, or when fstat fails, this still ends in success with an empty list: the
        // item simply has no properties.
        ReadStored(fd, out);
        return 0;
    }
    if (error != 0)
        return error;
    // Some file systems without extended attributes list none rather than refuse: while the
    // store holds anything, an item that lists none of ours is looked up there.
    if (!HoldsDeadProperties(names)) {
        if (const auto& store = GetDeadPropertyStore(); store && !store->Empty())
            ReadStored(fd, out);
        return 0;
    }
    std::string value;
    for (const std::string& key : names) {
        if (key.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        // An error other than ENODATA ends the loop with the properties read so far still in out,
        // so out is meaningful only when 0 is returned.
        error = fs::GetAttribute(fd, key, value);
        if (error == ENODATA)
            continue;  // removed meanwhile
        if (error != 0)
            return error;
        (void)AppendProperty(value, out);  // false: not one of ours
    }
    return 0;
}

bool HoldsDeadProperties(const std::vector<std::string>& attributeNames) {
    for (const std::string& name : attributeNames) {
        if (name.compare(0, kPrefix.size(), kPrefix) == 0)
            return true;
    }
    return false;
}

int WriteDeadProperty(int fd, const DavDeadProperty& property) {
    // AppendProperty splits at the first two NULs, so neither the namespace nor the local name may
    // contain one.
    std::string value = property.name.ns;
    value.push_back('\0');
    value += property.name.name;
    value.push_back('\0');
    value += property.xml;
    const std::string key = DeadPropertyKey(property.name);
    const int error = fs::SetAttribute(fd, key, value);
    if (!Unsupported(error))
        return error;
    DeadPropertyStore::Identity item;
    DeadPropertyStore* store = StoreFor(fd, item);
    // With no store to fall back on, the caller gets the file system's own refusal.
    return store == nullptr ? error : store->Write(item, key, value);
}

int RemoveDeadProperty(int fd, const DavPropertyName& name) {
    const std::string key = DeadPropertyKey(name);
    const int error = fs::RemoveAttribute(fd, key);
    if (!Unsupported(error))
        return error == ENODATA ? 0 : error;
    DeadPropertyStore::Identity item;
    DeadPropertyStore* store = StoreFor(fd, item);
    return store == nullptr ? error : store->Remove(item, key);
}

bool MayHoldStoredProperties(const struct stat& st) {
    const auto& store = GetDeadPropertyStore();
    return store && store->MayHold(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

int SetTimesKeepingProperties(int fd, int64_t modified, int64_t accessed) {
    const auto& store = GetDeadPropertyStore();
    struct stat before {};
    // The old identity must be taken before the times change, since Follow finds the entry current
    // only by its old modification time. The tests run from cheapest up, so an empty store costs
    // no fstat.
    const bool follow = store && !store->Empty() && ::fstat(fd, &before) == 0 &&
                        store->MayHold(static_cast<uint64_t>(before.st_dev), static_cast<uint64_t>(before.st_ino));
    const int error = fs::SetTimes(fd, modified, 0, accessed);
    struct stat after {};
    // The result is dropped because the times are already set, and the return value speaks of them
    // alone.
    if (error == 0 && follow && ::fstat(fd, &after) == 0)
        (void)store->Follow(DeadPropertyStore::IdentityOf(before), DeadPropertyStore::IdentityOf(after));
    return error;
}

}  // namespace marlox
