#pragma once
// The dead properties of WebDAV (those PROPPATCH sets): each is kept in an extended attribute
// of its file or folder, "user.dav." followed by 16 hexadecimal digits of a hash of its name,
// whose value is the namespace, a NUL byte, the local name, a NUL byte and the element as XML
// (its namespaces declared on it). Kept with the file, they move, copy (where the copy takes
// the attributes) and go into the trash with it.
//
// Blocking calls on a descriptor of the item (fs::OpenForProperties): the pool runs them.

#include <string>
#include <vector>

#include "web/dav/DavXml.h"

namespace marlox {

// The attribute's name of a property.
std::string DeadPropertyKey(const DavPropertyName& name);
// Every dead property of the item fd; 0 or an errno value (a file system without extended
// attributes has none: 0 and nothing).
int ReadDeadProperties(int fd, std::vector<DavDeadProperty>& out);
// Whether any of an item's attribute names (fs::ListAttributes) is a dead property's.
bool HoldsDeadProperties(const std::vector<std::string>& attributeNames);
// Stores property (its name and xml); 0 or an errno value (ENOTSUP without extended attributes,
// ENOSPC or E2BIG when the file system holds no more or no value this large).
int WriteDeadProperty(int fd, const DavDeadProperty& property);
// Removes it; removing one that is not there succeeds.
int RemoveDeadProperty(int fd, const DavPropertyName& name);

}  // namespace marlox
