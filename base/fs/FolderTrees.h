#pragma once
// Whole trees beneath a mapping's folder: the entries of a folder, a copy of a file, a link or a
// folder with all it holds, and the removal of a tree. Every step goes through CBeneathFolder,
// so no step follows a symbolic link out of the folder: a link is copied as a link (its text)
// and removed as a link, never through it; a folder swapped for a link between two steps is
// seen as the link it is now.
//
// Errors are values (0 or errno), as in CBeneathFolder. Plain functions, any thread; they block
// on the disk: the web layer runs them on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

struct FolderEntry {
    std::string name;
    mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK... of the entry itself (a link is not followed)
};

// The entries of the folder relative ("." and ".." left out), in the order the folder gives them.
int ListEntries(const CBeneathFolder& folder, std::string_view relative, std::vector<FolderEntry>& out);

// Copies source (beneath from) to the new entry target (beneath to), which must not exist: a
// plain file with CopyInto, a link as a new link with the same text, a folder as a new folder
// (its permission bits, and at least the owner's) with everything below it unless shallow (the
// folder alone: Depth 0). Other kinds (pipes, devices, sockets) are left out. On failure the
// partial copy is left for the caller to remove (under its temporary name).
int CopyTree(const CBeneathFolder& from, std::string_view source, const CBeneathFolder& to, std::string_view target,
             bool shallow = false);

// Removes relative with everything below it (a link: the link alone).
int RemoveTree(const CBeneathFolder& folder, std::string_view relative);

// Writes everything of the file system that holds the folder relative to its disk (syncfs).
int SyncFileSystem(const CBeneathFolder& folder, std::string_view relative = {});

// A name for a temporary entry in a folder: ".marlox-" followed by 16 random hex digits and tag.
std::string TemporaryName(std::string_view tag);

// relative with "/" and name appended ("" and "a" give "a").
std::string JoinRelative(std::string_view relative, std::string_view name);

}  // namespace marlox::fs
