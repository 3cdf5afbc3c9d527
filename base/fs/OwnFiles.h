#pragma once
// OwnFiles: the server's own files (config.ini and its temporary, the HTTPS certificate and key,
// the stores other parts of the server keep on the disk), which no share may serve, list, zip,
// copy, move or delete, wherever they lie: the server started by hand works in the folder it was
// started from, often a home folder that its owner shares.
//
// A file is recognised by its identity (device and inode), not by its name: a link to it, a hard
// link, a path spelt another way or a share mapped on a folder above it all lead to the same
// identity. The registry is keyed by path: registering a path again replaces the identity it had
// (a file replaced by a rename has a new inode, so whoever replaces an own file registers it again
// right after the rename; the old inode may go to a user's file and must not stay refused).
//
// A registered folder is own with everything below it (a store of many files, such as a cache):
// the folder itself is recognised by identity, a file opened below it by the canonical path of its
// descriptor, compared with the folder's path as its identity gave it at registration.
//
// For whoever keeps a file or a folder of the server's: call Add(path) once it exists (at start
// and whenever it is made or replaced), or AddOpen(path, fd) with the descriptor just made, and
// Remove(path) when it goes. Everything that serves a share asks IsOwn (an entry of a listing,
// by the stat it has) or IsOwnOpenFile (a file it opened), and treats an own file as missing.
//
// Threads: any. Queries take no lock while nothing is registered on the device asked about (one
// atomic load), which keeps them off the cost of a download; IsOwn takes none either for an
// inode number whose bit in a small filter of the registered ones is clear (a listing's entries).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace marlox::fs {

class OwnFiles {
public:
    // Registers the file or folder at path (links followed: the file they name). A path that does
    // not exist removes what it had. Returns false when it does not exist.
    static bool Add(const std::string& path);
    // Registers the open file fd under path (a temporary file just created, before its name is
    // known to anyone else).
    static bool AddOpen(const std::string& path, int fd);
    static void Remove(const std::string& path);

    // Whether the entry with this identity is an own file or an own folder.
    static bool IsOwn(dev_t device, ino_t inode);
    static bool IsOwn(const struct stat& st) { return IsOwn(st.st_dev, st.st_ino); }
    // Whether anything is registered on this device (false: IsOwn is false for all its entries).
    static bool AnyOn(dev_t device);
    // False when IsOwn(device, inode) is surely false, without a lock: a listing asks it with the
    // inode number the folder's listing gives and queries the entry only when it is true.
    static bool MayBeOwn(dev_t device, ino_t inode);
    // Whether the open file fd (whose stat is st) is own or lies below an own folder.
    static bool IsOwnOpenFile(int fd, const struct stat& st);

    // The registered paths that lie inside folder (a folder of the host, links followed) or are
    // the folder itself: what a share of that folder would hold of the server's own files.
    static std::vector<std::string> Inside(const std::string& folder);

    // Forgets everything (for tests).
    static void ClearForTests();
};

}  // namespace marlox::fs
