#pragma once
// What WebDAV reads and sets about a file beyond its bytes: its record by host path (a mapped
// file reached by its own name), the space of its file system, its times, and its extended
// attributes in the "user." namespace (where the dead properties of PROPPATCH are kept).
//
// Thin wrappers of the system calls: each returns 0 or an errno value. The descriptors are the
// caller's (OpenForProperties opens one beneath a mapping's folder). Any thread.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileDescriptor.h"
#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

// The record of the host path realPath, links followed (a mapping of a single file).
int StatPath(const std::string& realPath, struct stat& st);
// The bytes free for an unprivileged writer and the bytes used on the file system that holds
// the file or folder fd (any descriptor, O_PATH will do).
int SpaceOf(int fd, uint64_t& available, uint64_t& used);
// A descriptor of the file or folder relative beneath folder that the calls below take (read
// access, so a pipe or a device cannot hold the caller: non-blocking, no controlling terminal).
// A mapping of a single file (relative empty, folder not open) is opened by realPath.
int OpenForProperties(const CBeneathFolder& folder, std::string_view relative, FileDescriptor& out);
int OpenPathForProperties(const std::string& realPath, FileDescriptor& out);
// Sets the modification time (unless modified < 0) and the access time (unless accessed < 0),
// in seconds (and nanoseconds for the modification).
int SetTimes(int fd, int64_t modified, int64_t modifiedNanoseconds, int64_t accessed = -1);

// Extended attributes. Names are given whole ("user.x"); a file system without them (or
// without the user namespace) answers ENOTSUP (EOPNOTSUPP).
int ListAttributes(int fd, std::vector<std::string>& names);
// The same for the entry name (one element) of the folder folderFd (an O_PATH descriptor will
// do) without opening it where the kernel can (listxattrat, one look-up as for a stat), else by
// opening it. A link is not followed: it has no user attributes (none listed). For a listing
// that asks every entry whether it has any.
int ListAttributesOfEntry(int folderFd, std::string_view name, std::vector<std::string>& names);
int GetAttribute(int fd, const std::string& name, std::string& value);
int SetAttribute(int fd, const std::string& name, std::string_view value);
// ENODATA when it is not there.
int RemoveAttribute(int fd, const std::string& name);
// Gives to every "user." attribute of from (the properties a copy keeps); where to's file system
// has none, or one fails, the rest is still tried and nothing is reported: a copy does not fail
// for them.
void CopyUserAttributes(int from, int to);

}  // namespace marlox::fs
