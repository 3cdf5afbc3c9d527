#include "users/VfsWalker.h"

#include "base/CDiskFile.h"

namespace marlox {

namespace {

const std::shared_ptr<const VfsListing>& EmptyListing() {
    static const std::shared_ptr<const VfsListing> empty = std::make_shared<const VfsListing>();
    return empty;
}

}  // namespace

VfsWalker::VfsWalker() : listing_(EmptyListing()), position_(listing_->end()) {}

void VfsWalker::StartWalk(const std::string& path, std::shared_ptr<const VfsNode> root,
                          const VfsListingFilter* filter) {
    child_.reset();
    listing_ = EmptyListing();
    path_ = path;
    root_ = std::move(root);
    filter_ = filter;
    cursor_ = VfsCursor();
    hasIdentity_ = false;
    std::string normalised = path_;
    // A large folder's listing is shared with the other walks of it (many archives of one
    // folder hold one listing); the folder's own entry comes first, under the empty name.
    std::shared_ptr<const VfsListing> listed;
    if (root_ && cursor_.ListFolderShared(normalised, root_, listed, VfsCursor::LISTING_TYPES, filter_, true)) {
        const VfsEffective& folder = cursor_.effective;
        FileInfo info;
        if (folder.fileType == 1 && !folder.realPath.empty() &&
            CDiskFile::GetFileInfo(folder.realPath.c_str(), info) == 0) {
            hasIdentity_ = true;
            device_ = info.device;
            inode_ = info.inode;
        }
        if (!RepeatsAnAncestor() && !(folder.fileType == 0 && filter_ != nullptr && !filter_->Shows(folder)))
            listing_ = std::move(listed);
    }
    position_ = listing_->begin();
    Settle();
}

bool VfsWalker::RepeatsAnAncestor() const {
    if (!hasIdentity_)
        return false;
    for (const VfsWalker* up = parent_; up != nullptr; up = up->parent_) {
        if (up->hasIdentity_ && up->device_ == device_ && up->inode_ == inode_)
            return true;
    }
    return false;
}

bool VfsWalker::HasItem() const {
    if (position_ == listing_->end())
        return false;
    return !child_ || child_->HasItem();
}

void VfsWalker::Settle() {
    // Skips subfolders that yield nothing, so an unlistable subfolder does not appear at all.
    for (; position_ != listing_->end(); ++position_) {
        child_.reset();
        const VfsEntry& entry = position_->second;
        if (entry.fileType == 0 || position_->first.empty())
            return;
        child_ = std::make_unique<VfsWalker>();
        child_->parent_ = this;
        child_->StartWalk(JoinVirtualPath(path_, position_->first), root_, filter_);
        if (child_->HasItem())
            return;
    }
    child_.reset();
}

bool VfsWalker::CurrentMapped(std::string& relative, fs::MappedPath& out) const {
    if (position_ == listing_->end())
        return false;
    if (child_ && child_->CurrentMapped(relative, out))
        return true;
    const VfsEffective& folder = cursor_.effective;
    const std::string& name = position_->first;
    out = fs::MappedPath();
    if (!name.empty() && cursor_.node != nullptr) {
        const auto found = cursor_.node->children.find(name);
        // A child with a real path of its own is a mapping itself, reached by that path.
        if (found != cursor_.node->children.end() && found->second->realPathMode != VFS_INHERIT &&
            !found->second->realPath.empty())
            return true;
    }
    relative = folder.beneath;
    if (!name.empty()) {
        if (!relative.empty())
            relative += '/';
        relative += name;
    }
    out = fs::MappedPath{&folder.mappingPath, relative, folder.followLinks};
    return true;
}

const VfsEntry* VfsWalker::CurrentItem() {
    // Built in place: the string keeps its capacity from one item to the next.
    relativeName.clear();
    return AppendCurrentItem(relativeName);
}

const VfsEntry* VfsWalker::AppendCurrentItem(std::string& name) const {
    if (position_ == listing_->end())
        return nullptr;
    name += position_->first;
    if (child_) {
        const size_t own = name.size();
        name += '/';
        const VfsEntry* item = child_->AppendCurrentItem(name);
        if (item != nullptr) {
            // The subfolder's own entry: its relative name is the subfolder's name alone.
            if (name.size() == own + 1)
                name.resize(own);
            return item;
        }
        name.resize(own);
    }
    return &position_->second;
}

const VfsEntry* VfsWalker::NextItem() {
    Advance();
    return CurrentItem();
}

bool VfsWalker::Advance() {
    if (position_ == listing_->end())
        return false;
    if (child_ && child_->Advance())
        return true;
    ++position_;
    Settle();
    // Settle stops only on an item: a file, a folder's own entry, or a subfolder with content.
    return position_ != listing_->end();
}

}  // namespace marlox
