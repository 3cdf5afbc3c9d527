#pragma once
// The trash of a file system, as desktop file managers keep it (the freedesktop.org trash): a
// folder holding files/ (the deleted items, under a name unique in the trash) and info/ (for
// each item NAME, NAME.trashinfo). A deleted item stays on its own file system, so a delete is
// one rename whatever the item's size, and the host's file manager shows and restores it too.
//
// Which trash: the home trash ($XDG_DATA_HOME/Trash, by default ~/.local/share/Trash) for an item
// on the same file system as the data home; otherwise the trash at the top of the item's mount
// (topdir): $topdir/.Trash/$uid when the administrator made $topdir/.Trash (a folder, not a
// link, with the sticky bit), else $topdir/.Trash-$uid, made with mode 0700 (refused when it is
// a link, not a folder, or another account's).
//
// An item's info is written first, exclusively (O_EXCL: the name is claimed there, by this
// process or any other), and synced; the item is then renamed into files/ under the same name
// without replacing anything; when the rename fails the info is removed again. After a crash
// between the two an info may stand without its item: listings skip it (and the expiry removes
// it). The info holds the standard keys (Path: the item's absolute path, percent-encoded;
// DeletionDate: local time, YYYY-MM-DDThh:mm:ss) and two of this server's, which the format's
// [Trash Info] group allows and file managers ignore: who deleted the item and from which path of
// that user's tree. Items without them (deleted on the desktop) are the host's own: this
// server lists, restores and expires only its own.
//
// Errors are values (0 or errno). Plain functions, any thread; they block on the disk.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/CBeneathFolder.h"

namespace marlox::fs {

// The [Trash Info] of one item.
struct TrashRecord {
    std::string path;         // the item's absolute path when deleted
    int64_t deleted = 0;      // seconds since the epoch (the DeletionDate, read as local time)
    std::string by;           // who deleted it (the server's key; empty: the host's own item)
    std::string virtualPath;  // from where in that user's tree
};

// The text of an info file; and its reading (false without a [Trash Info] group holding Path and
// a valid DeletionDate).
std::string TrashInfoText(const TrashRecord& record);
bool ParseTrashInfo(std::string_view text, TrashRecord& out);

// The data home ($XDG_DATA_HOME when absolute, else $HOME/.local/share); empty without either.
std::string DataHome();

// The folder at the top of the mount that holds path (an absolute path of something that exists
// on device): the last folder upward from path that is still on device.
std::string TopDirectory(const std::string& path, dev_t device);

// The trash of topdir: $topdir/.Trash/$uid when $topdir/.Trash is a usable shared trash, else
// $topdir/.Trash-$uid. With create the folders (and files/, info/) are made. 0 or errno.
int TopdirTrash(const std::string& topdir, bool create, std::string& trash);

// The trash of an item at realPath (absolute) on device: the home trash of dataHome when dataHome
// is on device, else TopdirTrash. With create it is made. 0 or errno (for instance EROFS or
// EACCES when the file system cannot hold one).
int FindTrash(const std::string& realPath, dev_t device, const std::string& dataHome, bool create, std::string& trash);

// Moves relative (beneath folder: a link is moved as the link) into trash, record written as its
// info; name receives the item's name in the trash (its last element, made unique with ".2",
// ".3"...). EXDEV when the trash is on another file system.
int MoveToTrash(const CBeneathFolder& folder, std::string_view relative, const std::string& trash,
                const TrashRecord& record, std::string& name);

struct TrashItem {
    std::string name;  // in files/ and info/
    TrashRecord record;
    bool folder = false;
    uint64_t size = 0;  // a file's bytes
};

// The items of trash whose info and item both exist (the host's own ones too: see record.by).
int ListTrash(const std::string& trash, std::vector<TrashItem>& out);
// One item's info. ENOENT when the info or the item is missing.
int ReadTrashItem(const std::string& trash, std::string_view name, TrashItem& out);
// Moves the item name back to relative beneath target (never replacing), then removes its info.
int RestoreFromTrash(const std::string& trash, std::string_view name, const CBeneathFolder& target,
                     std::string_view relative);
// Removes the item name for good, then its info.
int RemoveFromTrash(const std::string& trash, std::string_view name);

// True for the name of a trash folder: ".Trash" or ".Trash-" followed by digits.
bool IsTrashName(std::string_view name);
// True when an absolute path lies in a trash: one of its elements is a trash name, or it is
// the home trash of dataHome or lies below it.
bool IsInTrash(std::string_view path, std::string_view dataHome);
// True when an absolute path is the home trash of the process's data home (read once) or lies
// below it.
bool IsInHomeTrash(std::string_view path);

// Percent-encodes a path for Path= (every byte but unreserved characters and "/"), and decodes it.
std::string EncodeTrashPath(std::string_view path);
std::string DecodeTrashPath(std::string_view text);

}  // namespace marlox::fs
