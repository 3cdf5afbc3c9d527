#pragma once
// CNetwork: the process-wide completion engine. Every asynchronous operation of the server
// (receive, send, file send, accept, posted work) carries an IoPacket and completes exactly
// once by a call of the packet's handler, handler(packet, bytes, failed), on one of exactly
// four worker threads.
//
// Design (Linux). The engine is a proactor built on one epoll instance shared by the four
// workers:
// - Each registered descriptor (connected or listening socket) owns an IoSlot in a table
//   that is never freed; epoll carries (slot index, slot generation). A listening socket is
//   registered when it is opened, for one event at a time, re-armed whenever an accept waits
//   for it (so arrivals while a worker accepts wake no other worker); a connected
//   socket only when one of its operations first
//   has to wait, edge-triggered (EPOLLIN|EPOLLRDHUP|EPOLLET); EPOLLOUT is added once, by the
//   first write that finds the socket full, and the mask never changes after that. Starting
//   an operation therefore costs no epoll_ctl, a connection whose request is there when it is
//   accepted and whose answer fits its send buffer never touches epoll at all, and closing
//   needs no EPOLL_CTL_DEL (closing the descriptor removes it). Closing bumps the generation under
//   the slot's locks, so a readiness event that a worker fetched before the close finds a
//   stale generation and is dropped: a close racing a readiness event is harmless, and the
//   owner object may be deleted while such an event is still in a worker's hands.
// - A slot has a read side (receives or the accept) and a write side (sends, file sends),
//   each with its own lock, FIFO of pending packets and "may be ready" flag. A receive and a
//   send of one socket therefore proceed on two workers at once; handlers always run outside
//   the slot locks.
// - Starting an operation tries the system call at once when the side may be ready and
//   nothing is queued before it. When that finishes the operation (done, end of stream or
//   error), the packet is queued as a completion: the handler never runs inside the starting
//   call. Otherwise the packet waits in the slot's FIFO, and the worker that receives the
//   next edge continues it (partial writes included) and runs its handler.
// - A file send goes out in sendfile(2) calls of 2 MiB. While two long ones or more are on,
//   the calls are of 512 KiB and each send gives way after every call: it re-arms its socket,
//   which epoll reports again at once when it is writable, and goes on with that event, in
//   turn with the others.
// - Completions queued by a worker go to that worker's own list (no lock, no wake-up) and run
//   as soon as the current handler returns; after 64 in a row the rest moves to the shared
//   queue. An accept never starts at once after one that took a connection: it waits for the
//   listener's next event, which whoever polls receives, so that another worker takes the next
//   connection while this one serves the one it just accepted (whose handler may block), and
//   no worker is woken for it when none polls. Completions queued by other threads and every
//   PostPacket go to the shared queue (one mutex) and wake one worker: one asleep on the bell,
//   else the one in epoll_wait through an eventfd in the same epoll set; only the destroy step
//   asked for on a worker joins that worker's own list.
// - A worker alternates: up to 64 shared-queue items (fewer when the engine clock moves
//   meanwhile: a round of long items, ZIP slices that the pool read, ends within a tick, so that
//   some worker polls), then epoll_wait (time-out 0 while work is queued, 1000 ms otherwise),
//   running the completions of every event it got.
// - One worker at a time waits in epoll_wait; a worker that finds nothing to do while another
//   waits sleeps on a futex (the bell) instead. epoll would wake the longest-waiting of several
//   waiters for each ready connection, a context switch that a worker finishing its current
//   handler would have saved. The waiter rings the bell when it comes back with 8 events or
//   more (more work than one worker keeps up with), or when no other worker will soon poll
//   again (each sleeps, or has been running its handlers for 10 ms) and either its recent runs
//   of handlers took 30 us or more on average (file streams, TLS handshakes: work worth a
//   second worker) or no sleeper watches. While events came in the last second, the sleepers
//   watch: each wakes every 10 ms and polls if nobody does, so that a handler that blocks, on a
//   disk read say, or works long never holds up every other connection for longer, although
//   its poller called nobody for a run it expected to be short. The sleepers of an idle engine
//   sleep until they are rung. Pushing to the shared queue rings the bell too, or, with nobody
//   asleep, writes the wake-up descriptor.
// Nothing on this path allocates: socket and accept packets live in their objects.
// - Work that may block (a read of a file the page cache does not hold) goes to the pool of
//   CBlockingPool.h, a few threads apart from the four workers: a job is a packet its owner
//   holds, counted in the owner's pendingCount as an I/O in flight is, and its completion goes
//   back through the shared queue, so its handler runs on a worker as every other completion.
// - Debug builds (the sanitizer builds among them) assert the lifetime invariants: a packet
//   enters the engine once per operation and its completion runs once (IoPacket::inEngine), a
//   pending count is never released twice, and an object is destroyed with nothing pending
//   (CAsyncIO.h). Release builds compile the checks out.
// - Each side of a slot notes when it last moved bytes or began to wait (a coarse monotonic
//   clock in milliseconds, stamped under the side's lock). The once-a-second tick of the
//   listeners compares these stamps and each connection's phase with ConnectionLimits and
//   closes the connections that are over a limit (CNetListener::CloseTimedOut): the closing
//   completes their pending operations with failed = true, which ends them as any failure does.
//
// The files of the engine (net/), in the order a reader meets them:
// - CNetwork.h (this file): the design, the packet and the engine's public entry points.
// - IoSlot.h: a registered descriptor's slot and the handle operations (open, close, start a
//   read or a write, stalled) that CSocket and CListen use.
// - CNetwork.cpp: the queue and the workers: the shared queue and each worker's own list, the
//   worker loop, running completions, posting, Start and Stop, the limits and the clock.
// - EngineSlots.cpp: the slot table and the handle operations of IoSlot.h.
// - EngineOperations.cpp: carrying operations out under a side's lock: receive, accept, send,
//   file send (the small-file send among them), advancing the buffers of a partial send,
//   registering a socket with epoll when an operation first has to wait.
// - EngineReadiness.cpp: an epoll event continues the operations waiting on its slot; listening
//   sockets starved of descriptors are armed again.
// - CBlockingPool.h, CBlockingPool.cpp: the pool for blocking work: its threads, its queue,
//   the jobs (positional reads and writes, calls) and their completion; started and stopped
//   with the engine.
// - EngineState.h: the state and the functions those files share; included by the engine's
//   files only (scripts/check_layers.py keeps it inside net/).
// - CAsyncIO.h: the objects that own operations, their pending counts and the destroy step.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace marlox {

class CAsyncIO;
struct IoPacket;

// The member operation run on completion, adjusted to the owner (use IoHandlerOf to form it
// from a member of a derived class).
using IoHandler = void (CAsyncIO::*)(IoPacket* packet, uint64_t bytesTransferred, bool failed);

template <class T>
constexpr IoHandler IoHandlerOf(void (T::*handler)(IoPacket*, uint64_t, bool)) {
    return static_cast<IoHandler>(handler);
}

// One buffer of a gathered send: (length, address), sent in array order.
struct IoBuffer {
    size_t length;
    const void* data;
};

// What the engine needs to carry an operation out: which system call, on what buffers or file,
// and how far it has come. Filled by the socket and listener layers when they start an
// operation, changed by the engine while the operation is in flight. Nobody else touches it.
struct IoOverlapped {
    // OP_READABLE reads nothing: it completes (0 bytes) once a receive may find data or the end
    // of the stream, for a caller that reads with ReceiveNow into a buffer it takes only then.
    enum Op : uint8_t { OP_NONE = 0, OP_RECV, OP_SEND, OP_SENDFILE, OP_ACCEPT, OP_READABLE };
    Op op = OP_NONE;
    int32_t error = 0;         // errno of a failed operation, 0 otherwise
    uint64_t transferred = 0;  // bytes moved so far; the completion's byte count
    void* buffer = nullptr;    // receive buffer, or the accept's peer-address buffer
    uint64_t length = 0;       // receive length, or the accept's address buffer size
    iovec* iov = nullptr;      // send: buffers still to send (advanced in place)
    int iovCount = 0;
    int fileDescriptor = -1;  // file send: the file
    uint64_t fileOffset = 0;  // file send: next byte of the file to send
    uint64_t fileEnd = 0;     // file send: the offset after the last byte to send
    int acceptedSocket = -1;  // accept: the new connection's descriptor
};

// The completion record of every asynchronous operation.
struct IoPacket {
    IoOverlapped ov;
    CAsyncIO* owner = nullptr;
    // Bit 0 set while the packet is in flight: claimed by compare-and-exchange 0 -> 1,
    // released by clearing bit 0.
    std::atomic<uint32_t> busy{0};
    uint32_t engineAllocated = 0;  // 1 when PostPacket allocated the packet
    IoHandler handler = nullptr;

    // Engine-private: queue link and result.
    IoPacket* next = nullptr;
    bool failed = false;
    bool raw = false;   // the engine's own record of a PostCompletion without packet
    uintptr_t key = 0;  // the key given to that PostCompletion

#ifndef NDEBUG
    // Debug builds: set from the moment the engine takes the operation (queued, or waiting in
    // a slot) until just before its handler runs, so that a completion that would run twice,
    // or an operation started again while in flight, stops the program (IoSlot.h).
    std::atomic<bool> inEngine{false};
#endif

    bool TryClaim() {
        uint32_t expected = 0;
        return busy.compare_exchange_strong(expected, 1, std::memory_order_acquire);
    }
    void Release() { busy.fetch_and(~1u, std::memory_order_release); }
};

// The limits that keep one client, or many, from holding the server's descriptors and
// workers. Read by Start from the environment (for tests and unusual set-ups):
// MARLOX_HEAD_TIMEOUT, MARLOX_KEEPALIVE_TIMEOUT, MARLOX_PROGRESS_TIMEOUT (seconds),
// MARLOX_MAX_PER_CLIENT and MARLOX_MAX_CONNECTIONS (connections).
struct ConnectionLimits {
    // A request head is complete within this time from its first byte (from the accept for a
    // connection's first request).
    int64_t headMs = 60000;
    // A connection waiting for its next request is closed after this time.
    int64_t keepAliveMs = 75000;
    // A body being received, or a send, that moves no byte for this long ends its connection.
    int64_t progressMs = 60000;
    // Connections at once from one IPv4 address other than the local administrator's.
    uint32_t perClient = 64;
    // Connections of a listener at once, kept below the descriptor limit (ConnectionRoom);
    // Start lowers a larger value to what the limit allows.
    uint32_t maxConnections = 32768;
    // Connections from the local administrator (127.0.0.1) accepted beyond maxConnections, so
    // that the administration page still answers when the server is full.
    uint32_t localReserve = 16;
};

// The connections of a listener that a limit of descriptors leaves room for, besides
// localReserve more (at least 1). A connection always holds its socket, and a file (or a
// folder) only while it reads one for an answer: a connection waiting for its next request, as
// most of a browser's are, holds none. So the descriptors beyond 128 kept for the server itself
// are shared two thirds for sockets, one third for files; an answer that finds none left is
// refused with 503 (a socket and a file for every connection would halve the connections a
// limited machine can hold for a case that hardly comes).
uint64_t ConnectionRoom(uint64_t descriptors, uint32_t localReserve);

class CNetwork {
public:
    static constexpr int kWorkerCount = 4;
    static constexpr int kStopIterations = 200;
    static constexpr uint64_t kExitBytes = 0xFFFFFFFFu;

    // 0 on success, 1 when the engine (epoll instance, wake-up descriptor) cannot be created.
    // Starts the pool for blocking work with the workers.
    // Ignores SIGPIPE for the process (sendfile(2) has no MSG_NOSIGNAL). Fills the local
    // address list (NetAddress.h). Called from the main thread; a Start after a Stop starts
    // a fresh engine (tests do this).
    static int Start();
    // Stops the pool for blocking work (its queued jobs complete as failed, the running ones
    // end; CBlockingPool.h), waits up to 200 iterations for liveObjects to reach 0 (message 16
    // when it does not),
    // writes the closing trace, ends the four workers and the listening thread and releases
    // the engine. Called once, after every listener was asked to destroy itself, never from a
    // worker. Objects still alive are abandoned.
    static void Stop();
    static bool IsRunning();

    // Queues a completion without I/O. A null packet is allocated here (zeroed,
    // engine-allocated = 1). The packet is marked busy, gets owner and handler, and its handler
    // later runs on a worker with (packet, 0, false). Callable from any thread.
    static void PostPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet);
    // As PostPacket, except that on a worker the packet joins that worker's own list: it runs
    // once the current handler has returned, without a wake-up or the shared queue's lock. The
    // destroy step uses it: the handler that asks for the destruction usually holds the last
    // pending count, which it releases on return.
    static void PostLocalPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet);
    // Queues a completion through the shared queue without preparing its packet: with a packet,
    // its handler runs with bytes and the packet's own failure flag (owner and handler as they
    // are); without one, the engine's own record carries bytes and key: bytes 0xFFFFFFFF with
    // key 1 ends the worker that takes it (Stop posts one per worker), with any other key it is
    // ignored, and any other byte count is reported as message 23.
    static void PostCompletion(uint64_t bytes, uintptr_t key, IoPacket* packet);

    // The limits in force; Start sets them (defaults, environment, descriptor limit), tests
    // may change them afterwards, before connections are made.
    static ConnectionLimits& Limits();
    // The engine's clock: monotonic milliseconds of coarse resolution (a few ms), cheap enough
    // to stamp every operation with.
    static int64_t CoarseMilliseconds();
    // Raises the soft limit of open descriptors to the hard limit; returns the soft limit now.
    static uint64_t RaiseDescriptorLimit();

    // OpenSSL 3 initialisation (it needs no locking callbacks). On failure reports CoreCatalog
    // message 24 and ends the process with exit code -1. Returns 0.
    static int InitOpenSSL();

    // The pause between two checks of liveObjects in Stop (100 ms); tests shorten it.
    static void SetStopWaitStep(std::chrono::milliseconds step);
    // Iterations that the last Stop used (0..200).
    static int LastStopIterations();
    // True on one of the four worker threads.
    static bool OnWorkerThread();
};

}  // namespace marlox
