/*
 * Keeps a connection count per address in a hash table that is probed linearly from a keyed home
 * slot. A zero count marks a free slot and ends a probe, so Remove must close the gaps it makes,
 * or Count and Add would miss entries beyond them.
 */
#include "net/AddressCounts.h"

#include <random>

namespace marlox {

AddressCounts::AddressCounts(uint32_t addresses) {
    // A power of two, so that mask_ can wrap indexes: 100 addresses give 256 slots.
    uint32_t capacity = 16;
    while (capacity < 2u * addresses && capacity < (1u << 30))
        capacity <<= 1;
    entries_.reset(new Entry[capacity]());
    mask_ = capacity - 1;
    std::random_device random;
    key_ = (static_cast<uint64_t>(random()) << 32 | random()) | 1;  // odd: a bijection
}

uint32_t AddressCounts::Home(uint32_t address) const {
    return static_cast<uint32_t>(((address ^ key_) * key_) >> 32) & mask_;
}

uint32_t AddressCounts::Count(uint32_t address) const {
    // Ends even for an absent address, because Add keeps at least half of the slots free.
    for (uint32_t i = Home(address);; i = (i + 1) & mask_) {
        const Entry& entry = entries_[i];
        if (entry.count == 0)
            return 0;
        if (entry.address == address)
            return entry.count;
    }
}

bool AddressCounts::Add(uint32_t address) {
    for (uint32_t i = Home(address);; i = (i + 1) & mask_) {
        Entry& entry = entries_[i];
        if (entry.count == 0) {
            // Only a new address is refused: with 16 slots the ninth distinct one fails, while
            // those already present can still grow.
            if (used_ >= (mask_ + 1) / 2)
                return false;  // more than half full: the caller admits no more
            entry = {address, 1};
            ++used_;
            return true;
        }
        if (entry.address == address) {
            ++entry.count;
            return true;
        }
    }
}

void AddressCounts::Remove(uint32_t address) {
    uint32_t i = Home(address);
    for (;; i = (i + 1) & mask_) {
        if (entries_[i].count == 0)
            return;  // not counted
        if (entries_[i].address == address)
            break;
    }
    if (--entries_[i].count != 0)
        return;
    --used_;
    // Backward shift: move each following entry of the run into the hole when its home does not
    // lie cyclically in (hole, its position].
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask_; entries_[j].count != 0; j = (j + 1) & mask_) {
        const uint32_t home = Home(entries_[j].address);
        // With the hole at 14 and j = 1 of 16 slots, an entry whose home is 15, 0 or 1 stays; one
        // whose home is 14 moves, since its probe would stop at the hole.
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if (!stays) {
            entries_[hole] = entries_[j];
            hole = j;
        }
    }
    // The last hole may still hold a copy of an entry that moved, so it is marked free only now.
    entries_[hole].count = 0;
}

}  // namespace marlox
