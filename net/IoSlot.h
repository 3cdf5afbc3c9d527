#pragma once
// Engine-internal: the per-descriptor state of the epoll proactor. Used by CSocket and CListen
// only; see CNetwork.h for the design.

#include <sys/types.h>

#include <cassert>
#include <cstdint>
#include <mutex>

#include "net/CNetwork.h"

namespace marlox::engine {

// A descriptor registered with the engine. Slots live in a table that is never freed, so a
// stale handle or a late readiness event can always lock the slot and compare generations.
struct IoSlot {
    std::mutex readLock;   // read side; taken before writeLock when both are needed
    std::mutex writeLock;  // write side
    // Changed only with both locks held; read with either.
    uint32_t generation = 0;
    int fd = -1;
    // Read side, under readLock.
    IoPacket* readHead = nullptr;
    IoPacket* readTail = nullptr;
    bool readReady = true;  // a read may find data (cleared on EAGAIN or a short read)
    bool peerGone = false;  // end of stream or error seen; reads stay ready
    int64_t readSince = 0;  // engine clock: last byte received, or a receive began to wait
    // Write side, under writeLock.
    IoPacket* writeHead = nullptr;
    IoPacket* writeTail = nullptr;
    bool writeReady = true;
    bool corked = false;     // TCP_CORK set by a long file send, cleared when its last byte went out
    int64_t writeSince = 0;  // engine clock: last byte sent, or a send began to wait
    // Registration with epoll, under registerLock (taken last, inside either side's lock):
    // a connected socket is registered by the first operation that has to wait, and EPOLLOUT
    // joins its mask with the first write that found the socket full, so that connections
    // that never fill their send buffer never get write events.
    std::mutex registerLock;
    bool registered = false;
    bool writeArmed = false;
    // Free list, under the table's lock.
    IoSlot* nextFree = nullptr;
    uint32_t index = 0;
};

// Registers fd (non-blocking already) and returns its handle, 0 on failure (errno set).
uint64_t OpenHandle(int fd, bool listening);
// Closes the descriptor of handle if it is still the current one: pending packets complete
// with failed = true (error ECANCELED), the descriptor is removed from epoll and closed, the
// slot returns to the free list. False when handle was stale.
bool CloseHandle(uint64_t handle);

enum StartResult : int8_t { START_CLOSED = -1, START_PENDING = 0, START_DIRECT = 1 };
// Starts the operation described in packet->ov on the read side (OP_RECV, OP_ACCEPT) or the
// write side (OP_SEND, OP_SENDFILE). START_DIRECT: it finished at once and its completion is
// queued; START_PENDING: it waits for readiness; START_CLOSED: nothing started.
StartResult StartRead(uint64_t handle, IoPacket* packet);
StartResult StartWrite(uint64_t handle, IoPacket* packet);
// A receive that does not wait, on the read side of handle: the bytes read (0: end of stream),
// or -1 with errno: EAGAIN when nothing is there (the next operation waits for new data),
// EBUSY when a receive is in flight, EBADF when handle is stale, or the socket's error.
ssize_t ReceiveNow(uint64_t handle, void* buffer, size_t length);

// The descriptor of handle while it is current, else -1 (the answer may be stale at once;
// callers use it for queries such as getpeername under CallWithDescriptor instead).
template <class F>
auto CallWithDescriptor(uint64_t handle, F&& function) -> decltype(function(0));

// Queues a finished packet as a completion (worker-local list on a worker, else the shared
// queue).
void QueueCompletion(IoPacket* packet);

// True when handle is current and an operation waits on it without progress for more than
// limitMs at now (engine clock): a send on the write side, or (when reads is set) a receive.
bool Stalled(uint64_t handle, int64_t now, int64_t limitMs, bool reads);

// Debug builds: the operation of packet enters the engine (queued, or waiting in a slot), and
// its completion is about to run. Each pair happens once per operation.
inline void EnterEngine([[maybe_unused]] IoPacket* packet) {
#ifndef NDEBUG
    const bool already = packet->inEngine.exchange(true, std::memory_order_relaxed);
    assert(!already && "an operation entered the engine while still in flight");
#endif
}
inline void LeaveEngine([[maybe_unused]] IoPacket* packet) {
#ifndef NDEBUG
    const bool was = packet->inEngine.exchange(false, std::memory_order_relaxed);
    assert(was && "a completion ran twice, or for an operation never started");
#endif
}

IoSlot* SlotOf(uint64_t handle);
inline uint32_t GenerationOf(uint64_t handle) { return static_cast<uint32_t>(handle >> 32); }

template <class F>
auto CallWithDescriptor(uint64_t handle, F&& function) -> decltype(function(0)) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return function(-1);
    std::lock_guard<std::mutex> guard(slot->readLock);
    return function(slot->generation == GenerationOf(handle) ? slot->fd : -1);
}

}  // namespace marlox::engine
