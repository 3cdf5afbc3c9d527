#pragma once
// AddressCounts: how many connections each client address holds, in a table of fixed capacity
// made once (open addressing with linear probing; a removal shifts the entries that follow
// back, so no tombstones build up). Add and Remove are O(1) on average and allocate nothing;
// the capacity is twice the most connections a listener admits, so the table is at most half
// full. A random key spreads addresses that a client chooses to make collide. Not thread-safe:
// the listener calls it under its lock.

#include <cstdint>
#include <memory>

namespace marlox {

class AddressCounts {
public:
    // Room for at least `addresses` distinct addresses (the table is made twice that size).
    explicit AddressCounts(uint32_t addresses);
    AddressCounts(const AddressCounts&) = delete;
    AddressCounts& operator=(const AddressCounts&) = delete;

    uint32_t Count(uint32_t address) const;
    // Counts one more connection of address; false (nothing counted) when the table is full.
    bool Add(uint32_t address);
    // Counts one connection of address less (an address without connections leaves the table).
    void Remove(uint32_t address);
    uint32_t Addresses() const { return used_; }

private:
    struct Entry {
        uint32_t address;
        uint32_t count;  // 0: free
    };
    uint32_t Home(uint32_t address) const;

    std::unique_ptr<Entry[]> entries_;
    uint32_t mask_;
    uint32_t used_ = 0;
    uint64_t key_;
};

}  // namespace marlox
