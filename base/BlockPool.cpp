/*
 * Recycles fixed-size blocks through a mutex-guarded list whose links live inside the free blocks
 * themselves, so keeping a block needs no extra memory; the heap is called outside the lock.
 */
#include "base/BlockPool.h"

#include <new>

namespace marlox {

// A smaller size is raised to that of FreeBlock, because Release writes the link into the block.
BlockPool::BlockPool(size_t blockSize, KeepBound keep)
    : blockSize_(blockSize < sizeof(FreeBlock) ? sizeof(FreeBlock) : blockSize), keep_(keep) {}

BlockPool::~BlockPool() {
    while (FreeBlock* block = free_) {
        free_ = block->next;
        ::operator delete(block);
    }
}

void* BlockPool::Allocate() noexcept {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (FreeBlock* block = free_) {
            free_ = block->next;
            --count_;
            return block;
        }
    }
    return ::operator new(blockSize_, std::nothrow);
}

void BlockPool::Release(void* block) noexcept {
    if (block == nullptr)
        return;
    // Asked before locking, so the callback does not run under lock_.
    const size_t keep = keep_();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (count_ < keep) {
            free_ = new (block) FreeBlock{free_};
            ++count_;
            return;
        }
    }
    ::operator delete(block);
}

size_t BlockPool::kept() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

}  // namespace marlox
