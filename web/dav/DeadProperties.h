#pragma once
// The dead properties of WebDAV (those PROPPATCH sets): each is kept in an extended attribute
// of its file or folder, "user.dav." followed by 16 hexadecimal digits of a hash of its name,
// whose value is the namespace, a NUL byte, the local name, a NUL byte and the element as XML
// (its namespaces declared on it). Kept with the file, they move, copy (where the copy takes
// the attributes) and go into the trash with it.
//
// Where the item's file system refuses extended attributes, the same names and values go into
// the server's own store (web/dav/DeadPropertyStore.h), keyed by the item's identity on the disk;
// the store is looked up only for such items (and, while it holds anything, for items that list
// no property of ours), never on the common path of a file system with extended attributes.
//
// Blocking calls on a descriptor of the item (fs::OpenForProperties): the pool runs them.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "web/dav/DavXml.h"

namespace marlox {

// The attribute's name of a property.
std::string DeadPropertyKey(const DavPropertyName& name);
// Every dead property of the item fd; 0 or an errno value (a file system without extended
// attributes: those of the store, if any).
int ReadDeadProperties(int fd, std::vector<DavDeadProperty>& out);
// Whether any of an item's attribute names (fs::ListAttributes) is a dead property's.
bool HoldsDeadProperties(const std::vector<std::string>& attributeNames);
// Stores property (its name and xml); 0 or an errno value (ENOTSUP without extended attributes
// and without a store, ENOSPC or E2BIG when the file system or the store holds no more or no
// value this large, EIO when the store cannot be written).
int WriteDeadProperty(int fd, const DavDeadProperty& property);
// Removes it; removing one that is not there succeeds.
int RemoveDeadProperty(int fd, const DavPropertyName& name);
// Whether the store may hold properties of the item whose stat is st (a listing's entry that
// lists no attribute of ours): lock-free while the store is empty.
bool MayHoldStoredProperties(const struct stat& st);
// fs::SetTimes (modification unless < 0, access unless < 0, whole seconds), and the store's entry
// of the item, if any, follows its new modification time.
int SetTimesKeepingProperties(int fd, int64_t modified, int64_t accessed);

}  // namespace marlox
