#include "users/VfsWalker.h"

#include "base/CDiskFile.h"

namespace marlox {

void VfsWalker::StartWalk(const std::string& path, std::shared_ptr<const VfsNode> root) {
    child_.reset();
    listing_.clear();
    path_ = path;
    root_ = std::move(root);
    cursor_ = VfsCursor();
    hasIdentity_ = false;
    std::string normalised = path_;
    if (root_ && cursor_.ListFolder(normalised, *root_, listing_, VfsCursor::LISTING_TYPES)) {
        const VfsEffective& folder = cursor_.effective;
        FileInfo info;
        if (folder.fileType == 1 && !folder.realPath.empty() &&
            CDiskFile::GetFileInfo(folder.realPath.c_str(), info) == 0) {
            hasIdentity_ = true;
            device_ = info.device;
            inode_ = info.inode;
        }
        if (RepeatsAnAncestor())
            listing_.clear();
        else
            listing_.insert_or_assign(std::string(), static_cast<const VfsEntry&>(folder));
    }
    position_ = listing_.begin();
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
    if (position_ == listing_.end())
        return false;
    return !child_ || child_->HasItem();
}

void VfsWalker::Settle() {
    // Skips subfolders that yield nothing, so an unlistable subfolder does not appear at all.
    for (; position_ != listing_.end(); ++position_) {
        child_.reset();
        const VfsEntry& entry = position_->second;
        if (entry.fileType == 0 || position_->first.empty())
            return;
        child_ = std::make_unique<VfsWalker>();
        child_->parent_ = this;
        child_->StartWalk(JoinVirtualPath(path_, position_->first), root_);
        if (child_->HasItem())
            return;
    }
    child_.reset();
}

const VfsEntry* VfsWalker::CurrentItem() {
    if (position_ == listing_.end())
        return nullptr;
    if (child_) {
        const VfsEntry* item = child_->CurrentItem();
        if (item != nullptr) {
            relativeName =
                child_->relativeName.empty() ? position_->first : position_->first + "/" + child_->relativeName;
            return item;
        }
    }
    relativeName = position_->first;
    return &position_->second;
}

const VfsEntry* VfsWalker::NextItem() {
    if (position_ == listing_.end())
        return nullptr;
    if (child_ && child_->NextItem() != nullptr)
        return CurrentItem();
    ++position_;
    Settle();
    return CurrentItem();
}

}  // namespace marlox
