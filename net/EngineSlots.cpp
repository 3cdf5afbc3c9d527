// The slot table and the handles: registering a descriptor, closing it, starting an operation
// on either side of its slot, and the stall check of the time limits (CNetwork.h has the design).

#include <sys/epoll.h>

#include <cerrno>
#include <mutex>

#include "net/EngineState.h"

namespace marlox::engine {
namespace {

constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kMaxChunks = 4096;  // 4 Mi descriptors

struct SlotTable {
    std::atomic<IoSlot*> chunks[kMaxChunks] = {};
    std::mutex lock;  // free list and growth
    IoSlot* freeList = nullptr;
    uint32_t used = 0;

    ~SlotTable() {
        for (auto& chunk : chunks)
            delete[] chunk.load(std::memory_order_relaxed);
    }

    IoSlot* Allocate() {
        std::lock_guard<std::mutex> guard(lock);
        if (IoSlot* slot = freeList) {
            freeList = slot->nextFree;
            slot->nextFree = nullptr;
            return slot;
        }
        if (used == kChunkSize * kMaxChunks)
            return nullptr;
        uint32_t chunk = used >> kChunkBits;
        IoSlot* block = chunks[chunk].load(std::memory_order_relaxed);
        if (!block) {
            block = new IoSlot[kChunkSize];
            for (uint32_t i = 0; i < kChunkSize; ++i)
                block[i].index = chunk * kChunkSize + i;
            chunks[chunk].store(block, std::memory_order_release);
        }
        return &block[used++ & (kChunkSize - 1)];
    }

    void Free(IoSlot* slot) {
        std::lock_guard<std::mutex> guard(lock);
        slot->nextFree = freeList;
        freeList = slot;
    }

    IoSlot* Find(uint32_t index) {
        if (index >= kChunkSize * kMaxChunks)
            return nullptr;
        IoSlot* block = chunks[index >> kChunkBits].load(std::memory_order_acquire);
        return block ? &block[index & (kChunkSize - 1)] : nullptr;
    }
};

SlotTable& Table() {
    static SlotTable* table = new SlotTable();  // lives to the end of the process
    return *table;
}

}  // namespace

IoSlot* SlotOf(uint64_t handle) {
    uint32_t index = static_cast<uint32_t>(handle & 0xFFFFFFFFu);
    return index ? Table().Find(index - 1) : nullptr;
}

uint64_t OpenHandle(int fd, bool listening) {
    if (!g_engine.epollFd.IsOpen()) {
        errno = EBADF;
        return 0;
    }
    IoSlot* slot = Table().Allocate();
    if (!slot) {
        errno = ENOMEM;
        return 0;
    }
    uint64_t handle;
    {
        std::scoped_lock guard(slot->readLock, slot->writeLock);
        slot->fd = fd;
        slot->readHead = slot->readTail = slot->writeHead = slot->writeTail = nullptr;
        slot->readReady = slot->writeReady = true;
        slot->peerGone = false;
        if (slot->corked)  // CloseHandle takes a closed slot off the count; this keeps it right on any path
            MarkCorked(*slot, false);
        slot->readSince = slot->writeSince = CNetwork::CoarseMilliseconds();
        handle = MakeHandle(*slot);
        {
            std::lock_guard<std::mutex> registerGuard(slot->registerLock);
            slot->registered = listening;
            slot->writeArmed = false;
        }
        // A connected socket is registered by its first operation that has to wait (WatchSlot);
        // a listening socket at once, so that a refusal shows when listening starts.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET | EPOLLONESHOT;  // ArmListener re-arms it
        event.data.u64 = handle;
        if (listening && ::epoll_ctl(g_engine.epollFd.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
            int error = errno;
            slot->fd = -1;
            ++slot->generation;
            Table().Free(slot);
            errno = error;
            return 0;
        }
    }
    return handle;
}

bool CloseHandle(uint64_t handle) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return false;
    IoPacket* cancelled = nullptr;
    IoPacket* cancelledTail = nullptr;
    FileDescriptor closing;
    {
        std::scoped_lock guard(slot->readLock, slot->writeLock);
        if (slot->generation != GenerationOf(handle) || slot->fd < 0)
            return false;
        closing.Reset(slot->fd);
        slot->fd = -1;
        ++slot->generation;  // late readiness events and stale handles no longer match
        for (IoPacket* list : {slot->readHead, slot->writeHead}) {
            while (list) {
                IoPacket* next = list->next;
                Append(cancelled, cancelledTail, list);
                list = next;
            }
        }
        slot->readHead = slot->readTail = slot->writeHead = slot->writeTail = nullptr;
        if (slot->corked)  // a long file send that did not finish
            MarkCorked(*slot, false);
        // No EPOLL_CTL_DEL: closing the last descriptor of the socket removes it from epoll.
        // While a duplicate lives on (a blocking send's), late events carry the old generation
        // and are dropped.
    }
    closing.Reset();
    Table().Free(slot);
    while (cancelled) {
        IoPacket* next = cancelled->next;
        cancelled->failed = true;
        cancelled->ov.error = ECANCELED;
        if (cancelled->ov.op == IoOverlapped::OP_ACCEPT)
            cancelled->ov.acceptedSocket = -1;
        // Through the shared queue even on a worker: a restart on a worker waits for the
        // cancelled accept, which another worker must be able to run.
        PushShared(cancelled);
        cancelled = next;
    }
    return true;
}

namespace {

// StartRead and StartWrite: see IoSlot.h.
StartResult Start(uint64_t handle, IoPacket* packet, bool write) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return START_CLOSED;
    packet->failed = false;
    packet->ov.error = 0;
    if (write)
        DropEmptyBuffers(packet->ov);
    const Side side = SideOf(*slot, write);
    {
        std::lock_guard<std::mutex> guard(side.lock);
        if (slot->generation != GenerationOf(handle) || slot->fd < 0)
            return START_CLOSED;
        bool wait;
        if (side.head || !side.ready) {
            // A read side left unready by a short read may not be registered yet: it is now,
            // before the packet waits for its edge (data that came in between is reported at
            // once). A write side becomes unready only by a full socket, registered then.
            // An accept after one that took a connection waits for the listener's next event,
            // armed here.
            if (!write && packet->ov.op == IoOverlapped::OP_ACCEPT)
                wait = side.head || ArmListener(*slot);
            else
                wait = write || WatchSlot(*slot, false);
            if (!wait)
                Fail(packet, errno);
        } else {
            wait = PerformOn(*slot, packet, write) == PERFORM_WAIT;
        }
        if (wait) {
            if (!side.head)
                side.since = CNetwork::CoarseMilliseconds();  // the wait begins
            EnterEngine(packet);
            Append(side.head, side.tail, packet);
            return START_PENDING;
        }
    }
    QueueCompletion(packet);
    return START_DIRECT;
}

}  // namespace

StartResult StartRead(uint64_t handle, IoPacket* packet) { return Start(handle, packet, false); }
StartResult StartWrite(uint64_t handle, IoPacket* packet) { return Start(handle, packet, true); }

ssize_t ReceiveNow(uint64_t handle, void* buffer, size_t length) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> guard(slot->readLock);
    if (slot->generation != GenerationOf(handle) || slot->fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (slot->readHead) {
        errno = EBUSY;
        return -1;
    }
    return ReadSlot(*slot, buffer, length);
}

bool Stalled(uint64_t handle, int64_t now, int64_t limitMs, bool reads) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return false;
    std::scoped_lock guard(slot->readLock, slot->writeLock);
    if (slot->generation != GenerationOf(handle) || slot->fd < 0)
        return false;
    return (slot->writeHead && now - slot->writeSince > limitMs) ||
           (reads && slot->readHead && now - slot->readSince > limitMs);
}

}  // namespace marlox::engine
