#pragma once
// What the WebDAV methods ask of the lock store (LOCK and UNLOCK keep it). Until the store
// exists no resource is locked: LocksFor reports nothing.
//
// Threads: called from the blocking pool's threads and from workers, any number at once.

#include <string>
#include <string_view>

namespace marlox {

// Appends the <D:activelock> elements (prefix "D" bound to DAV:) of the locks that cover the
// resource at path (a decoded virtual path, normalised, without a trailing "/" but for the
// root) to out: the value of its lockdiscovery property.
void LocksFor(std::string_view path, std::string& out);

}  // namespace marlox
