#include "net/CNetwork.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CAsyncIO.h"
#include "base/FileDescriptor.h"
#include "net/IoSlot.h"
#include "net/NetAddress.h"

namespace marlox {

std::atomic<int32_t> liveObjects{0};

namespace engine {
namespace {

// ---- The slot table -------------------------------------------------------------------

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

uint64_t MakeHandle(const IoSlot& slot) {
    return (static_cast<uint64_t>(slot.generation) << 32) | (static_cast<uint64_t>(slot.index) + 1);
}

// ---- Engine state ----------------------------------------------------------------------

struct Worker {
    std::thread thread;
    IoPacket* localHead = nullptr;  // completions queued by this worker, FIFO
    IoPacket* localTail = nullptr;
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool finished = false;
};

constexpr uint64_t kWakeKey = 0;
constexpr int kBatch = 64;
constexpr int kEventsPerWait = 32;
constexpr std::chrono::milliseconds kStarvedRetry{100};

struct Engine {
    FileDescriptor epollFd;
    FileDescriptor wakeFd;
    bool running = false;

    std::mutex queueLock;  // shared completion queue
    IoPacket* head = nullptr;
    IoPacket* tail = nullptr;
    // Items in the shared queue (changed under queueLock) and workers about to block in
    // epoll_wait, both read without the lock. A pusher counts its item, then looks for idle
    // workers; a worker counts itself idle, then looks for items: with sequentially consistent
    // operations at least one of the two sees the other, so no item waits for a sleeping worker.
    std::atomic<int> queued{0};
    std::atomic<int> idleWorkers{0};

    std::unique_ptr<Worker> workers[CNetwork::kWorkerCount];

    // Listening sockets whose accept failed for lack of descriptors or memory: they stay
    // unarmed (armed, a socket with a full backlog would report at once, again and again) and
    // the workers arm them again every kStarvedRetry.
    std::mutex starvedLock;
    std::vector<uint64_t> starved;
    std::atomic<bool> anyStarved{false};
    std::chrono::steady_clock::time_point starvedRetry;

    // The auxiliary listening thread: it only waits for its stop event (no Part of this
    // server registers a connecting socket with it).
    std::thread listeningThread;
    std::mutex listeningLock;
    std::condition_variable listeningSignal;
    bool listeningStop = false;

    std::chrono::milliseconds stopWaitStep{100};
    int lastStopIterations = 0;
};

Engine g_engine;
thread_local Worker* t_worker = nullptr;
ConnectionLimits g_limits;

// Descriptors kept out of the connections' share: listening sockets, epoll, logs, configuration
// and language files, the ZIP walk's folders.
constexpr uint64_t kSpareDescriptors = 128;

// A positive whole number from the environment, or fallback.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

void ReadLimits(uint64_t descriptors) {
    ConnectionLimits limits;
    limits.headMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_HEAD_TIMEOUT", 60) * 1000);
    limits.keepAliveMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_KEEPALIVE_TIMEOUT", 75) * 1000);
    limits.progressMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_PROGRESS_TIMEOUT", 60) * 1000);
    limits.perClient = static_cast<uint32_t>(std::min<uint64_t>(EnvironmentNumber("MARLOX_MAX_PER_CLIENT", 64), UINT32_MAX));
    // A connection may hold its socket and a file; the local reserve comes on top.
    const uint64_t room = descriptors > kSpareDescriptors + 2 * limits.localReserve
                              ? (descriptors - kSpareDescriptors) / 2 - limits.localReserve
                              : 1;
    const uint64_t asked = EnvironmentNumber("MARLOX_MAX_CONNECTIONS", limits.maxConnections);
    limits.maxConnections = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(asked, room)));
    g_limits = limits;
}

void Wake() {
    uint64_t one = 1;
    ssize_t written = ::write(g_engine.wakeFd.Get(), &one, sizeof(one));
    (void)written;  // a full counter still leaves the descriptor readable
}

void PushShared(IoPacket* packet) {
    packet->next = nullptr;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(g_engine.queueLock);
        if (g_engine.tail)
            g_engine.tail->next = packet;
        else
            g_engine.head = packet;
        g_engine.tail = packet;
        g_engine.queued.fetch_add(1);
    }
    wake = g_engine.idleWorkers.load() > 0;
    if (wake)
        Wake();
}

IoPacket* PopShared() {
    // The common case, an empty queue, takes no lock.
    if (g_engine.queued.load(std::memory_order_acquire) == 0)
        return nullptr;
    bool wake = false;
    IoPacket* packet;
    {
        std::lock_guard<std::mutex> guard(g_engine.queueLock);
        packet = g_engine.head;
        if (packet) {
            g_engine.head = packet->next;
            if (!g_engine.head)
                g_engine.tail = nullptr;
            packet->next = nullptr;
            g_engine.queued.fetch_sub(1);
            // Several posts in a row raise one edge on the wake-up descriptor: whoever takes
            // one item while more wait passes the wake-up on to another sleeping worker.
            wake = g_engine.head && g_engine.idleWorkers.load() > 0;
        }
    }
    if (wake)
        Wake();
    return packet;
}

// ---- Carrying out operations (slot lock held) --------------------------------------------

enum Perform { DONE, WAIT };

void DropEmptyBuffers(IoOverlapped& ov) {
    while (ov.iovCount > 0 && ov.iov[0].iov_len == 0) {
        ++ov.iov;
        --ov.iovCount;
    }
}

void Advance(IoOverlapped& ov, size_t n) {
    while (n > 0 && ov.iovCount > 0) {
        if (n >= ov.iov[0].iov_len) {
            n -= ov.iov[0].iov_len;
            ++ov.iov;
            --ov.iovCount;
        } else {
            ov.iov[0].iov_base = static_cast<char*>(ov.iov[0].iov_base) + n;
            ov.iov[0].iov_len -= n;
            n = 0;
        }
    }
    DropEmptyBuffers(ov);
}

Perform Fail(IoPacket* packet, int error) {
    packet->failed = true;
    packet->ov.error = error;
    return DONE;
}

// Makes epoll watch the slot (with EPOLLOUT too when write is set). A connected socket is
// registered only when one of its operations first has to wait: a connection whose request is
// already there when it is accepted, and whose answer fits its send buffer, never costs an
// epoll_ctl nor wakes a second worker. Registering reports a socket that became ready in the
// meantime at once, so no edge is lost. False (errno set) when epoll refuses the descriptor.
bool WatchSlot(IoSlot& slot, bool write) {
    std::lock_guard<std::mutex> guard(slot.registerLock);
    if (slot.registered && (slot.writeArmed || !write))
        return true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (write || slot.writeArmed ? EPOLLOUT : 0u);
    event.data.u64 = MakeHandle(slot);
    if (::epoll_ctl(g_engine.epollFd.Get(), slot.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, slot.fd, &event) != 0)
        return false;
    slot.registered = true;
    slot.writeArmed = slot.writeArmed || write;
    return true;
}

// A listening socket is armed for one event at a time (EPOLLONESHOT), again each time an
// accept finds its backlog empty: while a worker accepts connection after connection, new
// arrivals do not wake the other workers only to find the accept busy. Read lock held.
bool ArmListener(IoSlot& slot) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET | EPOLLONESHOT;
    event.data.u64 = MakeHandle(slot);
    return ::epoll_ctl(g_engine.epollFd.Get(), EPOLL_CTL_MOD, slot.fd, &event) == 0;
}

Perform PerformRead(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    if (ov.op == IoOverlapped::OP_ACCEPT) {
        for (;;) {
            socklen_t length = static_cast<socklen_t>(ov.length);
            int fd = ::accept4(slot.fd, static_cast<sockaddr*>(ov.buffer), ov.buffer ? &length : nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ov.acceptedSocket = fd;
                packet->failed = false;
                return DONE;
            }
            int error = errno;
            if (error == EINTR)
                continue;
            // The backlog is empty: the socket is armed for its next connection.
            if (error == EAGAIN || error == EWOULDBLOCK) {
                slot.readReady = false;
                return ArmListener(slot) ? WAIT : Fail(packet, errno);
            }
            // Out of descriptors or memory: the connection stays in the backlog and the accept
            // is retried a little later rather than spinning through the queue.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                slot.readReady = false;
                std::lock_guard<std::mutex> guard(g_engine.starvedLock);
                if (g_engine.starved.empty())
                    g_engine.starvedRetry = std::chrono::steady_clock::now() + kStarvedRetry;
                g_engine.starved.push_back(MakeHandle(slot));
                g_engine.anyStarved.store(true);
                return WAIT;
            }
            return Fail(packet, error);
        }
    }
    for (;;) {
        ssize_t n = ::recv(slot.fd, ov.buffer, ov.length, MSG_DONTWAIT);
        if (n >= 0) {
            slot.readSince = CNetwork::CoarseMilliseconds();
            ov.transferred = static_cast<uint64_t>(n);
            packet->failed = false;
            if (n == 0)
                slot.peerGone = true;
            // A short read drained the socket: the next read waits for a new edge (StartRead
            // registers the socket then). An end of stream or error that arrived before this
            // read raised its edge already, so peerGone keeps the side ready for it.
            else if (static_cast<uint64_t>(n) < ov.length && !slot.peerGone)
                slot.readReady = false;
            return DONE;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            slot.readReady = false;
            return WatchSlot(slot, false) ? WAIT : Fail(packet, errno);
        }
        slot.peerGone = true;
        return Fail(packet, error);
    }
}

// A file send whose file part is this small goes out as one sendmsg(2) of the head and the
// file's bytes, read into the worker's own buffer: cheaper than sendmsg + sendfile(2) for a
// small file, and one push instead of two. The buffer is free again once sendmsg returns
// (the bytes are copied into the socket); whatever did not fit is left to the usual path.
constexpr size_t kSmallFileSend = 16384;
thread_local char t_smallFile[kSmallFileSend];

Perform SendSmallFile(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    const auto size = static_cast<size_t>(ov.fileEnd - ov.fileOffset);
    iovec vector[8];  // heads have a few buffers; longer ones take the usual path
    if (ov.iovCount + 1 > static_cast<int>(std::size(vector)))
        return WAIT;
    ssize_t got;
    do {
        got = ::pread(ov.fileDescriptor, t_smallFile, size, static_cast<off_t>(ov.fileOffset));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(size))
        return WAIT;  // the usual path meets the shorter file (or the error) itself
    std::copy(ov.iov, ov.iov + ov.iovCount, vector);
    vector[ov.iovCount] = {t_smallFile, size};
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = static_cast<size_t>(ov.iovCount + 1);
    ssize_t n;
    do {
        n = ::sendmsg(slot.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return Fail(packet, error);
        slot.writeReady = false;
        return WatchSlot(slot, true) ? WAIT : Fail(packet, errno);
    }
    slot.writeSince = CNetwork::CoarseMilliseconds();
    ov.transferred += static_cast<uint64_t>(n);
    size_t head = 0;
    for (int i = 0; i < ov.iovCount; ++i)
        head += ov.iov[i].iov_len;
    const auto sent = static_cast<size_t>(n);
    Advance(ov, std::min(sent, head));
    if (sent > head)
        ov.fileOffset += sent - head;
    if (ov.iovCount == 0 && ov.fileOffset == ov.fileEnd) {
        packet->failed = false;
        return DONE;
    }
    return WAIT;
}

Perform PerformWrite(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    const bool fileSend = ov.op == IoOverlapped::OP_SENDFILE;
    // The small-file send finishes, fails, or finds the socket full (side no longer ready);
    // otherwise (a partial send, a short read) the usual path below goes on.
    if (fileSend && ov.fileOffset < ov.fileEnd && ov.fileEnd - ov.fileOffset <= kSmallFileSend) {
        const Perform result = SendSmallFile(slot, packet);
        if (result == DONE || !slot.writeReady)
            return result;
    }
    while (ov.iovCount > 0) {
        msghdr message{};
        message.msg_iov = ov.iov;
        message.msg_iovlen = static_cast<size_t>(std::min(ov.iovCount, IOV_MAX));
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        // The head of a file send is held back so that it leaves in one segment with the
        // file's first bytes; the last sendfile(2) call pushes everything out.
        if (fileSend && ov.fileOffset < ov.fileEnd)
            flags |= MSG_MORE;
        ssize_t n = ::sendmsg(slot.fd, &message, flags);
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                slot.writeReady = false;
                return WatchSlot(slot, true) ? WAIT : Fail(packet, errno);
            }
            return Fail(packet, error);
        }
        slot.writeSince = CNetwork::CoarseMilliseconds();
        ov.transferred += static_cast<uint64_t>(n);
        Advance(ov, static_cast<size_t>(n));
    }
    if (fileSend) {
        while (ov.fileOffset < ov.fileEnd) {
            off_t offset = static_cast<off_t>(ov.fileOffset);
            size_t chunk = static_cast<size_t>(std::min<uint64_t>(ov.fileEnd - ov.fileOffset, 0x7ffff000u));
            ssize_t n = ::sendfile(slot.fd, ov.fileDescriptor, &offset, chunk);
            if (n > 0) {
                slot.writeSince = CNetwork::CoarseMilliseconds();
                ov.transferred += static_cast<uint64_t>(n);
                ov.fileOffset += static_cast<uint64_t>(n);
                continue;
            }
            if (n == 0)  // the file became shorter than it was when the send started
                return Fail(packet, EIO);
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                slot.writeReady = false;
                return WatchSlot(slot, true) ? WAIT : Fail(packet, errno);
            }
            return Fail(packet, error);
        }
    }
    packet->failed = false;
    return DONE;
}

void Append(IoPacket*& head, IoPacket*& tail, IoPacket* packet) {
    packet->next = nullptr;
    if (tail)
        tail->next = packet;
    else
        head = packet;
    tail = packet;
}

// ---- Running completions ---------------------------------------------------------------

// Runs one completion; true when it was an exit packet for this worker.
bool RunCompletion(IoPacket* packet) {
    if (packet->raw) {
        uint64_t bytes = packet->ov.transferred;
        uintptr_t key = packet->key;
        delete packet;
        if (bytes == CNetwork::kExitBytes)
            return key == 1;
        ReportMessage(CoreCatalog, CoreMsg::ERR_UNKNOWN_IO);
        return false;
    }
    LeaveEngine(packet);  // before the handler, which may start the packet again
    CAsyncIO* owner = packet->owner;
    IoHandler handler = packet->handler;
    try {
        (owner->*handler)(packet, packet->ov.transferred, packet->failed);
    } catch (...) {
        // No exception may cross a worker: report it and keep serving.
        ReportMessage(CoreCatalog, CoreMsg::ERR_UNHANDLED_IO_MSG);
    }
    return false;
}

void RunLocal(Worker& worker) {
    int ran = 0;
    while (IoPacket* packet = worker.localHead) {
        if (++ran > kBatch) {
            // A long chain of immediate completions: hand the rest to the shared queue so that
            // this worker polls again and idle workers can help.
            IoPacket* rest = worker.localHead;
            worker.localHead = worker.localTail = nullptr;
            while (rest) {
                IoPacket* next = rest->next;
                PushShared(rest);
                rest = next;
            }
            return;
        }
        worker.localHead = packet->next;
        if (!worker.localHead)
            worker.localTail = nullptr;
        packet->next = nullptr;
        RunCompletion(packet);
    }
}

void OnReadable(IoSlot& slot, uint32_t generation, bool hangUp) {
    IoPacket* doneHead = nullptr;
    IoPacket* doneTail = nullptr;
    {
        std::lock_guard<std::mutex> guard(slot.readLock);
        if (slot.generation != generation || slot.fd < 0)
            return;
        slot.readReady = true;
        if (hangUp)
            slot.peerGone = true;
        while (IoPacket* packet = slot.readHead) {
            if (PerformRead(slot, packet) == WAIT)
                break;
            slot.readHead = packet->next;
            if (!slot.readHead)
                slot.readTail = nullptr;
            Append(doneHead, doneTail, packet);
        }
    }
    while (doneHead) {
        IoPacket* next = doneHead->next;
        doneHead->next = nullptr;
        RunCompletion(doneHead);
        doneHead = next;
    }
}

void OnWritable(IoSlot& slot, uint32_t generation) {
    IoPacket* doneHead = nullptr;
    IoPacket* doneTail = nullptr;
    {
        std::lock_guard<std::mutex> guard(slot.writeLock);
        if (slot.generation != generation || slot.fd < 0)
            return;
        slot.writeReady = true;
        while (IoPacket* packet = slot.writeHead) {
            if (PerformWrite(slot, packet) == WAIT)
                break;
            slot.writeHead = packet->next;
            if (!slot.writeHead)
                slot.writeTail = nullptr;
            Append(doneHead, doneTail, packet);
        }
    }
    while (doneHead) {
        IoPacket* next = doneHead->next;
        doneHead->next = nullptr;
        RunCompletion(doneHead);
        doneHead = next;
    }
}

void Dispatch(const epoll_event& event) {
    uint64_t handle = event.data.u64;
    if (handle == kWakeKey)
        return;  // edge-triggered: nothing to read back
    IoSlot* slot = SlotOf(handle);
    if (!slot)
        return;
    uint32_t generation = GenerationOf(handle);
    uint32_t events = event.events;
    const uint32_t hangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if (events & (EPOLLIN | hangUp))
        OnReadable(*slot, generation, (events & hangUp) != 0);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        OnWritable(*slot, generation);
    if (t_worker)
        RunLocal(*t_worker);
}

// Arms the starved listening sockets again once kStarvedRetry has passed: one whose backlog
// still waits reports at once and its accept runs again.
void RetryStarved() {
    std::vector<uint64_t> handles;
    {
        std::lock_guard<std::mutex> guard(g_engine.starvedLock);
        if (g_engine.starved.empty() || std::chrono::steady_clock::now() < g_engine.starvedRetry)
            return;
        handles.swap(g_engine.starved);
        g_engine.anyStarved.store(false);
    }
    for (uint64_t handle : handles) {
        IoSlot* slot = SlotOf(handle);
        if (!slot)
            continue;
        std::lock_guard<std::mutex> guard(slot->readLock);
        if (slot->generation == GenerationOf(handle) && slot->fd >= 0 && !slot->readReady)
            ArmListener(*slot);
    }
}

void WorkerMain(Worker* worker) {
    t_worker = worker;
    epoll_event events[kEventsPerWait];
    for (;;) {
        bool exit = false;
        for (int i = 0; i < kBatch && !exit; ++i) {
            IoPacket* packet = PopShared();
            if (!packet)
                break;
            exit = RunCompletion(packet);
            RunLocal(*worker);
        }
        if (exit)
            break;
        bool blocking = g_engine.queued.load() == 0;
        if (blocking) {
            g_engine.idleWorkers.fetch_add(1);
            if (g_engine.queued.load() != 0) {
                g_engine.idleWorkers.fetch_sub(1);
                blocking = false;
            }
        }
        int n = ::epoll_wait(g_engine.epollFd.Get(), events, kEventsPerWait, blocking ? 1000 : 0);
        if (blocking)
            g_engine.idleWorkers.fetch_sub(1);
        for (int i = 0; i < n; ++i)
            Dispatch(events[i]);
        if (g_engine.anyStarved.load(std::memory_order_relaxed))
            RetryStarved();
    }
    t_worker = nullptr;
    {
        std::lock_guard<std::mutex> guard(worker->doneLock);
        worker->finished = true;
    }
    worker->doneSignal.notify_all();
}

void ListeningThreadMain() {
    std::unique_lock<std::mutex> guard(g_engine.listeningLock);
    while (!g_engine.listeningStop)
        g_engine.listeningSignal.wait_for(guard, std::chrono::milliseconds(500));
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

StartResult StartRead(uint64_t handle, IoPacket* packet) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return START_CLOSED;
    packet->failed = false;
    packet->ov.error = 0;
    {
        std::lock_guard<std::mutex> guard(slot->readLock);
        if (slot->generation != GenerationOf(handle) || slot->fd < 0)
            return START_CLOSED;
        bool wait;
        if (slot->readHead || !slot->readReady) {
            // A side left unready by a short read may not be registered yet: it is now, before
            // the packet waits for its edge (data that came in between is reported at once).
            wait = WatchSlot(*slot, false);
            if (!wait)
                Fail(packet, errno);
        } else {
            wait = PerformRead(*slot, packet) == WAIT;
        }
        if (wait) {
            if (!slot->readHead)
                slot->readSince = CNetwork::CoarseMilliseconds();  // the wait begins
            EnterEngine(packet);
            Append(slot->readHead, slot->readTail, packet);
            return START_PENDING;
        }
    }
    QueueCompletion(packet);
    return START_DIRECT;
}

StartResult StartWrite(uint64_t handle, IoPacket* packet) {
    IoSlot* slot = handle ? SlotOf(handle) : nullptr;
    if (!slot)
        return START_CLOSED;
    packet->failed = false;
    packet->ov.error = 0;
    DropEmptyBuffers(packet->ov);
    {
        std::lock_guard<std::mutex> guard(slot->writeLock);
        if (slot->generation != GenerationOf(handle) || slot->fd < 0)
            return START_CLOSED;
        if (slot->writeHead || !slot->writeReady || PerformWrite(*slot, packet) == WAIT) {
            if (!slot->writeHead)
                slot->writeSince = CNetwork::CoarseMilliseconds();  // the wait begins
            EnterEngine(packet);
            Append(slot->writeHead, slot->writeTail, packet);
            return START_PENDING;
        }
    }
    QueueCompletion(packet);
    return START_DIRECT;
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

void QueueCompletion(IoPacket* packet) {
    EnterEngine(packet);
    if (Worker* worker = t_worker) {
        Append(worker->localHead, worker->localTail, packet);
        return;
    }
    PushShared(packet);
}

void PostLocal(CAsyncIO* owner, IoHandler handler, IoPacket* packet) {
    if (!t_worker) {
        CNetwork::PostPacket(owner, handler, packet);
        return;
    }
    if (!packet) {
        packet = new IoPacket();
        packet->engineAllocated = 1;
    }
    packet->TryClaim();
    packet->owner = owner;
    packet->handler = handler;
    packet->ov.transferred = 0;
    packet->failed = false;
    QueueCompletion(packet);
}

}  // namespace engine

using namespace engine;

ConnectionLimits& CNetwork::Limits() { return g_limits; }

int64_t CNetwork::CoarseMilliseconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint64_t CNetwork::RaiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int CNetwork::Start() {
    if (g_engine.running)
        return 0;
    ::signal(SIGPIPE, SIG_IGN);  // sendfile(2) on a reset connection would raise it
    ReadLimits(RaiseDescriptorLimit());
    QueryAddressList();

    g_engine.epollFd.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!g_engine.epollFd.IsOpen())
        return 1;
    g_engine.wakeFd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.u64 = kWakeKey;
    if (!g_engine.wakeFd.IsOpen() ||
        ::epoll_ctl(g_engine.epollFd.Get(), EPOLL_CTL_ADD, g_engine.wakeFd.Get(), &event) != 0) {
        g_engine.wakeFd.Reset();
        g_engine.epollFd.Reset();
        return 1;
    }
    g_engine.head = g_engine.tail = nullptr;
    g_engine.idleWorkers = 0;
    {
        std::lock_guard<std::mutex> guard(g_engine.starvedLock);
        g_engine.starved.clear();
        g_engine.anyStarved = false;
    }
    g_engine.queued = 0;
    g_engine.running = true;
    for (auto& worker : g_engine.workers) {
        worker = std::make_unique<Worker>();
        worker->thread = std::thread(WorkerMain, worker.get());
    }
    g_engine.listeningStop = false;
    try {
        g_engine.listeningThread = std::thread(ListeningThreadMain);
    } catch (...) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_CANNOT_INIT_CONNECT);
    }
    return 0;
}

void CNetwork::Stop() {
    if (!g_engine.running)
        return;
    if (g_engine.listeningThread.joinable()) {
        {
            std::lock_guard<std::mutex> guard(g_engine.listeningLock);
            g_engine.listeningStop = true;
        }
        g_engine.listeningSignal.notify_all();
        g_engine.listeningThread.join();
    }

    int iterations = 0;
    if (liveObjects.load() != 0) {
        while (iterations < kStopIterations) {
            std::this_thread::sleep_for(g_engine.stopWaitStep);
            ++iterations;
            if (liveObjects.load() == 0)
                break;
        }
        if (liveObjects.load() != 0 && iterations == kStopIterations)
            ReportMessage(CoreCatalog, CoreMsg::ERR_NOT_PROPER_NETWORK_SHUTDOWN);
    }
    g_engine.lastStopIterations = iterations;
    MX_TRACE("\n\n\nCNetwork closed correctly in %d iterations\n\n\n\n", iterations);

    for (int i = 0; i < kWorkerCount; ++i)
        PostCompletion(kExitBytes, 1, nullptr);
    for (auto& worker : g_engine.workers) {
        std::unique_lock<std::mutex> guard(worker->doneLock);
        bool ended = worker->doneSignal.wait_for(guard, std::chrono::seconds(10), [&] { return worker->finished; });
        guard.unlock();
        if (ended)
            worker->thread.join();
        else
            worker->thread.detach();  // a handler that never returns: abandoned with its worker
        worker.reset();
    }
    // What is still queued belongs to abandoned objects; only the engine's own records go.
    while (IoPacket* packet = PopShared()) {
        if (packet->raw || packet->engineAllocated)
            delete packet;
    }
    g_engine.wakeFd.Reset();
    g_engine.epollFd.Reset();
    g_engine.running = false;
}

bool CNetwork::IsRunning() { return g_engine.running; }

void CNetwork::PostPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet) {
    if (!packet) {
        packet = new IoPacket();
        packet->engineAllocated = 1;
    }
    packet->TryClaim();  // a packet re-posted by its own handler is busy already
    packet->owner = owner;
    packet->handler = handler;
    packet->ov.transferred = 0;
    packet->failed = false;
    EnterEngine(packet);
    PushShared(packet);
}

void CNetwork::PostLocalPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet) {
    PostLocal(owner, handler, packet);
}

void CNetwork::PostCompletion(uint64_t bytes, uintptr_t key, IoPacket* packet) {
    if (!packet) {
        packet = new IoPacket();
        packet->raw = true;
        packet->key = key;
    } else {
        EnterEngine(packet);
    }
    packet->ov.transferred = bytes;
    PushShared(packet);
}

int CNetwork::InitOpenSSL() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr) != 1) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_OPENSSLINITIALIZATION_FAILED);
        std::exit(-1);
    }
    return 0;
}

void CNetwork::SetStopWaitStep(std::chrono::milliseconds step) { g_engine.stopWaitStep = step; }
int CNetwork::LastStopIterations() { return g_engine.lastStopIterations; }
bool CNetwork::OnWorkerThread() { return t_worker != nullptr; }

}  // namespace marlox
