#pragma once
// The handles of the mappings' real folders (CBeneathFolder), kept open for the next request:
// every download, listing and upload below a mapping acts relative to its folder's handle, and
// opening the folder by name each time would walk its whole path again.
//
// A kept handle is used only while its name still names the same folder: each call stats the
// name (one look-up of the mapping's path, no descriptor made) and opens the folder again when
// it was replaced, renamed or removed. A handle not used for kIdleMs is closed by Sweep, so that
// an idle server holds no folder open (a drive can be unmounted). Each thread keeps its own
// kKeptMappingFolders handles (the one used longest ago makes room), so that the engine's workers
// share no lock, and a thread's handles are closed when it ends (a worker at CNetwork::Stop).
//
// Threads: any. A handle is shared: a caller keeps it while it works, whatever Sweep does
// meanwhile.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

using MappingFolder = std::shared_ptr<const CBeneathFolder>;

// A path below a mapping's real folder, as the resolution of a virtual path gives it: the
// folder's real path, the path relative to it (empty: the mapped folder or file itself, which is
// reached by its real path, links followed: the administrator chose it) and the mapping's "follow
// links" setting. The strings belong to the caller.
struct MappedPath {
    const std::string* folder = nullptr;
    std::string_view relative;
    bool followLinks = false;

    // Whether the path lies below a mapping's folder (else it is reached by its real path).
    bool IsBeneath() const { return folder != nullptr && !folder->empty() && !relative.empty(); }
};

constexpr int kKeptMappingFolders = 8;
constexpr int64_t kMappingFolderIdleMs = 2000;

// The handle of the folder realPath (opened with followLinks), or null with error set (an errno
// value).
MappingFolder OpenMappingFolder(const std::string& realPath, bool followLinks, int& error);

// Closes the handles not used for kMappingFolderIdleMs. Any thread.
void SweepMappingFolders();

// Handles kept now (for tests).
int KeptMappingFolderCount();

}  // namespace marlox::fs
