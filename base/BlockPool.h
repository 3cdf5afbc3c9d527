#pragma once
// BlockPool: memory blocks of one size shared by every thread, for objects that come and go in
// waves (connections).
//
// The allocator gives each worker thread a heap of its own, and a freed block goes back to the
// heap it came from, where only the threads of that heap take it again. When ten thousand
// connections close and ten thousand others are accepted by other workers than the first ones,
// those workers' heaps grow while the first wave's memory lies free in the others (about 6 MiB
// more at the peak of the second wave). A block freed into a pool serves the next object,
// whichever thread makes it.
//
// The pool keeps at most keep() free blocks, asked at each release, so the bound may follow a
// setting; beyond it blocks go back to the heap. Kept blocks stay until the pool is destroyed:
// a pool serving objects that engine threads may free until the end of the process is made
// once and never destroyed.
//
// Threads: any. One mutex, held for a list operation (once per object made or freed).

#include <cstddef>
#include <mutex>

namespace marlox {

class BlockPool {
public:
    using KeepBound = size_t (*)();

    // Blocks of blockSize bytes (at least a pointer's size), aligned for any object.
    BlockPool(size_t blockSize, KeepBound keep);
    ~BlockPool();
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;

    // A kept block, or a new one from the heap; null when the heap has none.
    void* Allocate() noexcept;
    // Keeps block (from Allocate of this pool) for the next Allocate, or frees it when the pool
    // already keeps keep() blocks.
    void Release(void* block) noexcept;

    size_t block_size() const { return blockSize_; }
    // Free blocks kept now.
    size_t kept() const;

private:
    struct FreeBlock {
        FreeBlock* next;
    };

    const size_t blockSize_;
    const KeepBound keep_;
    mutable std::mutex lock_;
    FreeBlock* free_ = nullptr;  // under lock_
    size_t count_ = 0;           // blocks on free_, under lock_
};

}  // namespace marlox
