#pragma once
// Engine-private: the state and the functions that the engine's source files share (the
// workers' four and the pool's). Only the engine's own files include it (scripts/check_layers.py
// refuses it outside net/); the socket and listener layers use IoSlot.h, everyone else
// CNetwork.h, where the design and the map of the files are.
//
// g_engine is set up by Start and torn down by Stop, on the main thread, before the workers start
// and after they ended; while the engine runs, the shared queue is guarded by queueLock (queued
// and idleWorkers are atomics read without it), the starved list by starvedLock, the listening
// thread's stop flag by listeningLock, and the descriptors are only read.

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/FileDescriptor.h"
#include "net/CNetwork.h"
#include "net/IoSlot.h"

namespace marlox::engine {

// ---- Engine state (defined in CNetwork.cpp) ---------------------------------------------

struct Worker {
    // Engine clock (CNetwork::CoarseMilliseconds) when this worker began its current run of
    // handlers, 0 while it polls or sleeps: the poller asks a sleeper for help, and a watching
    // sleeper polls, when every other worker sleeps or has been running for kLongRunMs (a
    // handler that blocks or works long). Its own cache line: written by its worker, read by
    // the poller and the watchers.
    alignas(64) std::atomic<int64_t> runningSince{0};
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
// Events of one wait that call a sleeping worker to help (CNetwork.h: one worker at a time waits).
constexpr int kBusyEvents = 8;
// A worker running its handlers for this long (engine clock, whose steps are a few
// milliseconds) no longer counts as one that will soon poll again.
constexpr int64_t kLongRunMs = 10;
// A poller whose recent runs of handlers took this long on average (nanoseconds) calls a
// sleeper to poll while it runs the events it got: work that long is worth a second worker.
// Shorter runs (a small file, a new connection per request) cost more in the wake-up than a
// second worker saves.
constexpr int64_t kHelpRunNs = 30'000;
// While events came in the last kBusyWindowMs, a sleeper wakes every kWatchMs and polls when
// nobody does and no other worker will soon poll again: the poller then runs a handler that
// blocks, having called no one.
constexpr int64_t kBusyWindowMs = 1000;
constexpr int64_t kWatchMs = 10;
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
    // One worker at a time waits in epoll_wait (polling); the others, when they find nothing to
    // do, sleep on the bell (sleepers). The waiter rings it when it comes back with many events
    // or finds no other worker that will soon poll again, a pusher of shared work when someone
    // sleeps (CNetwork.h).
    std::atomic<int> polling{0};
    std::atomic<int> sleepers{0};
    // Sleepers on watch (they wake every kWatchMs), and the engine clock of the latest wait
    // that brought events (a sleeper watches while it is less than kBusyWindowMs old).
    std::atomic<int> watchers{0};
    std::atomic<int64_t> lastEventsMs{0};
    // Sockets corked by a long file send (IoSlot::corked): while there are two or more, each
    // such send gives way after every call (PerformWrite).
    std::atomic<int> corkedSends{0};
    std::atomic<uint32_t> bell{0};

    std::unique_ptr<Worker> workers[CNetwork::kWorkerCount];

    // Listening sockets whose accept failed for lack of descriptors or memory: they stay
    // unarmed (armed, a socket with a full backlog would report at once, again and again) and
    // the workers arm them again every kStarvedRetry.
    std::mutex starvedLock;
    std::vector<uint64_t> starved;
    std::atomic<bool> anyStarved{false};
    std::chrono::steady_clock::time_point starvedRetry;

    // The auxiliary listening thread: it only waits for its stop event (nothing in this server
    // registers a connecting socket with it).
    std::thread listeningThread;
    std::mutex listeningLock;
    std::condition_variable listeningSignal;
    bool listeningStop = false;

    std::chrono::milliseconds stopWaitStep{100};
    int lastStopIterations = 0;
};

extern Engine g_engine;
extern thread_local Worker* t_worker;  // this thread's worker, null off the workers

// Appends packet to the FIFO (head, tail).
inline void Append(IoPacket*& head, IoPacket*& tail, IoPacket* packet) {
    packet->next = nullptr;
    if (tail)
        tail->next = packet;
    else
        head = packet;
    tail = packet;
}

// One side of a slot (IoSlot.h), for the code that serves both sides alike: write selects the
// write side (sends, file sends), else the read side (receives, the accept).
struct Side {
    std::mutex& lock;
    IoPacket*& head;
    IoPacket*& tail;
    bool& ready;
    int64_t& since;
};
inline Side SideOf(IoSlot& slot, bool write) {
    if (write)
        return {slot.writeLock, slot.writeHead, slot.writeTail, slot.writeReady, slot.writeSince};
    return {slot.readLock, slot.readHead, slot.readTail, slot.readReady, slot.readSince};
}

// ---- The slot table (EngineSlots.cpp) -----------------------------------------------------

// What epoll carries for slot: its generation above its index + 1 (0 is the wake-up key).
inline uint64_t MakeHandle(const IoSlot& slot) {
    return (static_cast<uint64_t>(slot.generation) << 32) | (static_cast<uint64_t>(slot.index) + 1);
}

// ---- Carrying out operations (EngineOperations.cpp; the side's lock held) -------------------

enum Perform : uint8_t { PERFORM_DONE, PERFORM_WAIT };

// Continue the operation of packet on the read side (receive, accept) or the write side
// (send, file send): PERFORM_DONE when it finished (packet->failed and ov.error say how),
// PERFORM_WAIT when it waits for the next edge (the side no longer ready) or, for an accept,
// for the starved retry.
Perform PerformRead(IoSlot& slot, IoPacket* packet);
Perform PerformWrite(IoSlot& slot, IoPacket* packet);
// One recv(2) of at most length bytes on the read side (its lock held): the bytes read (0: end
// of stream), or -1 with errno (EAGAIN: the side waits for its next edge). Keeps the side's
// ready, peer-gone and progress state.
ssize_t ReadSlot(IoSlot& slot, void* buffer, size_t length);
// Marks packet failed with error; PERFORM_DONE.
Perform Fail(IoPacket* packet, int error);
// Continues the operation of packet on the side write names (PerformWrite or PerformRead).
inline Perform PerformOn(IoSlot& slot, IoPacket* packet, bool write) {
    return write ? PerformWrite(slot, packet) : PerformRead(slot, packet);
}
// Skips the empty buffers at the front of a send.
void DropEmptyBuffers(IoOverlapped& ov);
// Makes epoll watch a connected socket's slot, with EPOLLOUT too when write is set; with again,
// the write side anew, writable or not (see the definition). False (errno set) when epoll
// refuses the descriptor.
bool WatchSlot(IoSlot& slot, bool write, bool again = false);
// Notes that the slot's socket is corked (TCP_CORK, a long file send) or no longer, and counts
// the corked sockets in g_engine.corkedSends (under the slot's write lock).
void MarkCorked(IoSlot& slot, bool corked);
// Arms a listening socket for its next event (read lock held).
bool ArmListener(IoSlot& slot);

// ---- Readiness (EngineReadiness.cpp; on a worker) -----------------------------------------

// Continues the operations of the slot an event names and runs the completions of those that
// finished (what their handlers queue on this worker's own list is left to the caller).
void Dispatch(const epoll_event& event);
// Arms the starved listening sockets again once their retry time has come.
void RetryStarved();

// ---- Queue and workers (CNetwork.cpp) ------------------------------------------------------

// A positive whole number from the environment variable name, or fallback.
uint64_t EnvironmentNumber(const char* name, uint64_t fallback);

// Appends packet to the shared queue and wakes a sleeping worker if there is one.
void PushShared(IoPacket* packet);
// Runs one completion; true when it was an exit packet for this worker.
bool RunCompletion(IoPacket* packet);
// Runs the completions of the FIFO starting at head in order (a list taken out of a slot).
void RunCompletions(IoPacket* head);

}  // namespace marlox::engine
