#pragma once
// VfsWalker: a depth-first walk over a virtual folder and everything below it, built on
// VfsCursor::ListFolder. Order: the folder itself (relative name empty), then its entries in
// name order, each subfolder's own entry before its content ("", a.txt, sub, sub/b.txt). A
// subfolder that cannot be listed (it does not resolve, or lies inside the program's folder)
// yields nothing, not even its own entry. So does a subfolder that is the same folder on the
// disk (same device and inode) as the walked folder or one of the folders between them, which
// symbolic links such as "loop -> ." or "up -> .." make: every walk ends.
//
// Items are listed with VfsCursor::LISTING_TYPES: their real paths, types and rights, without
// size or last write time (0), so that a walk asks the host nothing about a plain file.
//
// A walker belongs to one request and one thread. It keeps the tree alive through the shared
// pointer it was started with, and holds one listing per level of the folder it is in; a large
// folder's listing is shared with the other walks of the moment (VfsCursor::ListFolderShared).

#include <memory>
#include <string>

#include "users/VfsCursor.h"

namespace marlox {

class VfsWalker {
public:
    VfsWalker();
    VfsWalker(const VfsWalker&) = delete;
    VfsWalker& operator=(const VfsWalker&) = delete;

    // Starts a walk of the folder (or file) at path in the tree root; a path that does not
    // resolve gives a walk without any item. With a filter (kept alive by the caller for the
    // walk), every folder of the walk is listed through it: a folder it may not list yields
    // nothing, an entry it does not show is left out, and so is a walked file it does not show.
    void StartWalk(const std::string& path, std::shared_ptr<const VfsNode> root,
                   const VfsListingFilter* filter = nullptr);
    // The entry at the position, or null past the end; sets relativeName.
    const VfsEntry* CurrentItem();
    // Advances and returns the new current item, or null past the end.
    const VfsEntry* NextItem();
    // Advances without making the new item's relative name: false past the end.
    bool Advance();

    // Where the current item lies, for an access that must stay inside its mapping: its
    // mapping's folder and its path below it (relative holds the text out points into), or a
    // MappedPath that is not beneath (MappedPath::IsBeneath) for an item reached by its real path
    // (a mapped folder or file itself). False past the end. The strings live until the walker
    // moves.
    bool CurrentMapped(std::string& relative, fs::MappedPath& out) const;

    // The current item's name relative to the walked folder ("" for the folder itself,
    // "sub/b.txt" for a file in its subfolder sub). Valid after CurrentItem or NextItem.
    std::string relativeName;

private:
    void Settle();
    // The current item, its relative name appended to name (one string for all levels).
    const VfsEntry* AppendCurrentItem(std::string& name) const;
    bool HasItem() const;
    // True when this walker's folder is the folder of one of its parent walkers.
    bool RepeatsAnAncestor() const;

    std::string path_;
    std::shared_ptr<const VfsNode> root_;
    VfsCursor cursor_;
    std::shared_ptr<const VfsListing> listing_;  // never null; shared, never changed
    VfsListing::const_iterator position_;
    std::unique_ptr<VfsWalker> child_;
    const VfsWalker* parent_ = nullptr;
    const VfsListingFilter* filter_ = nullptr;
    // The disk identity of the walked folder, when it has a real folder.
    bool hasIdentity_ = false;
    uint64_t device_ = 0;
    uint64_t inode_ = 0;
};

}  // namespace marlox
