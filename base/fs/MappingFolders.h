#pragma once
// The handles of the mappings' real folders (CBeneathFolder), kept open for the next request:
// every download, listing and upload below a mapping acts relative to its folder's handle, and
// opening the folder by name each time would walk its whole path again.
//
// A kept handle is used only while its name still names the same folder: each call stats the
// name (one look-up of the mapping's path, no descriptor made) and opens the folder again when
// it was replaced, renamed or removed. A handle not used for kIdleMs is closed by Sweep, so that
// an idle server holds no folder open (a drive can be unmounted). At most kKept handles are
// kept; the one used longest ago makes room.
//
// Threads: any; a lock guards the table, and no system call runs under it. A handle is shared:
// a caller keeps it while it works, whatever Sweep does meanwhile.

#include <cstdint>
#include <memory>
#include <string>

#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

using MappingFolder = std::shared_ptr<const CBeneathFolder>;

constexpr int kKeptMappingFolders = 32;
constexpr int64_t kMappingFolderIdleMs = 2000;

// The handle of the folder realPath (opened with followLinks), or null with error set (an errno
// value).
MappingFolder OpenMappingFolder(const std::string& realPath, bool followLinks, int& error);

// Closes the handles not used for kMappingFolderIdleMs. Any thread.
void SweepMappingFolders();

// Handles kept now (for tests).
int KeptMappingFolderCount();

}  // namespace marlox::fs
