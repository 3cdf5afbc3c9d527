#pragma once
// OpenFileCache: the files that downloads send, kept open a short while for the next request
// of the same name. A small file's download is mostly fixed costs: opening, checking and
// closing the file were three of its six system calls (a path walk, a file record allocated,
// installed and freed: 1.9 us on the development machine, against 0.8 us for a stat of the
// name). A hit costs that stat alone.
//
// A kept file is used again only when its name still leads to the same, unchanged file: the
// stat of the name must match the stat taken when it was opened in device, inode, mode, owner,
// size, and modification and change times. While the file is kept open its inode number cannot
// go to another file. A file replaced (renamed over), written, truncated, deleted, or whose
// permissions changed is therefore opened again, as it would be without the cache, and an
// answer's ETag and length are those of the file whose bytes it sends.
//
// Each engine worker keeps its own few files (kPerWorker), so that workers share neither a
// lock nor a file record: a file record used by several cores at once bounces its counters
// between them. Only files of at most kMaxKeptSize bytes are kept, the ones whose open
// matters; a kept file not used for kIdleMs is closed by Sweep, so that an idle server holds
// no file open (a deleted file's space is freed, a drive can be unmounted). Calls off the
// workers open and close the file every time. The files of a worker are closed when the worker
// ends (CNetwork::Stop).
//
// A file is shared (std::shared_ptr): a download holds it while it sends, and the cache may
// drop it meanwhile. Reads of the file must give their offset (pread, sendfile with an offset):
// the file position is shared.

#include <cstdint>
#include <memory>

#include "base/CDiskFile.h"
#include "base/fs/MappingFolders.h"

namespace marlox::open_file_cache {

using OpenFile = std::shared_ptr<const CDiskFile>;

constexpr int kPerWorker = 4;
constexpr uint64_t kMaxKeptSize = 1 << 20;
constexpr int64_t kIdleMs = 2000;

// The plain file path names, open for reading (as CDiskFile::Open with MODE_READ,
// OPEN_EXISTING, SHARE_READ), or null when it cannot be opened; outOfDescriptors then says
// whether the open failed for lack of descriptors.
//
// With mapped (below a mapping's folder, MappedPath::IsBeneath), the file is opened relative to
// the mapping folder's handle and never through a link leading out of it (fs::CBeneathFolder);
// path is then only the name the file is kept under. A kept file is used again only for the same
// mapping folder and setting: a file opened through a mapping that follows links is never handed
// to one that does not. Its stat check is by name, as without a mapping: the name must still lead
// to the very file (device, inode, change time...) that was opened beneath the folder.
OpenFile Open(const char* path, bool& outOfDescriptors, const fs::MappedPath* mapped = nullptr);

// Closes the kept files not used since nowMs - kIdleMs (engine clock, CNetwork::CoarseMilliseconds).
// Called once a second by the web listener's timer; any thread.
void Sweep(int64_t nowMs);

// Files kept now, over all workers (for tests).
int KeptCount();

}  // namespace marlox::open_file_cache
