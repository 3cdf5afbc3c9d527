#include "users/VfsWalker.h"

namespace marlox {

void VfsWalker::StartWalk(const std::string& path, std::shared_ptr<const VfsNode> root) {
    child_.reset();
    listing_.clear();
    path_ = path;
    root_ = std::move(root);
    cursor_ = VfsCursor();
    std::string normalised = path_;
    if (root_ && cursor_.ListFolder(normalised, *root_, listing_))
        listing_.insert_or_assign(std::string(), static_cast<const VfsEntry&>(cursor_.effective));
    position_ = listing_.begin();
    Settle();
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
