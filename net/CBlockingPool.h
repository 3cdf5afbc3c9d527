#pragma once
// CBlockingPool: a few threads for work that may block (a read or a write of a file that the
// page cache does not hold, a large folder), apart from the engine's four workers, so that such
// work never holds up the connections a worker serves.
//
// A job is a BlockingJob, a packet that its owner holds and reuses (nothing is allocated per
// job). Starting it counts it in its owner's pendingCount, as an I/O in flight is counted, so
// that the owner cannot be destroyed while the job is queued or runs; the job's blocking part
// runs on a pool thread, and its completion goes back through the engine's shared queue: the
// handler runs on an engine worker, handler(packet, bytes, failed) on the target as a socket's
// completions do, traced the same way, and the owner's count is released once it returns. A
// connection whose handlers run one at a time therefore needs no lock for a job's either.
//
// The queue is a list through the jobs themselves and is not bounded: every queued job is a
// record that some owner holds (a connection has a job or two), so the queue is bounded by
// them, a start never fails because the pool is busy, and jobs run in the order they came.
//
// Threads: MARLOX_DISK_THREADS (default 2, at most kMaxThreads), started by CNetwork::Start.
// CNetwork::Stop stops the pool first: the jobs still queued complete at once with failed = true
// (error ECANCELED), the running ones finish and complete, and jobs started afterwards are
// refused; the engine then waits for the objects to go as before. A pool thread whose job does
// not end within 10 seconds is abandoned with the state it uses.

#include <cstdint>

#include "net/CNetwork.h"

namespace marlox {

class CAsyncIO;

// A job of the pool; the owner's object holds it. Between its start and the moment its handler
// is called, it belongs to the pool: nobody touches it, nor the buffer or the descriptor it
// names, which must stay valid (the pending count keeps the owner alive, not the buffer's
// owner when that is another object). When the handler runs, the job is free again and may be
// started anew from the handler. The results are in the handler's arguments and in ov.error
// (the errno of a failure).
struct BlockingJob : IoPacket {
    enum Kind : uint8_t { JOB_READ = 0, JOB_WRITE, JOB_CALL };
    // The blocking part of a JOB_CALL job, on a pool thread: returns the completion's byte count
    // and sets failed (and ov.error) on a failure. Must not throw.
    using Work = uint64_t (*)(BlockingJob& job);

    Kind kind = JOB_READ;
    Work work = nullptr;
    void* context = nullptr;  // for work
    CAsyncIO* target = nullptr;
    IoHandler userHandler = nullptr;
    BlockingJob* nextJob = nullptr;  // the pool's queue
};

class CBlockingPool {
public:
    static constexpr int kDefaultThreads = 2;
    static constexpr int kMaxThreads = 64;
    // ReadNow's answers other than a byte count: the read goes on in the pool, or it failed.
    static constexpr int64_t kQueued = -1;
    static constexpr int64_t kFailed = -2;

    // Runs work(job) on a pool thread, then handler(job, bytes, failed) on a worker, on target
    // (null: owner). False, with nothing started and no completion to come, when the job is in
    // flight already or the pool is stopped.
    static bool Call(CAsyncIO& owner, BlockingJob& job, BlockingJob::Work work, void* context, IoHandler handler,
                     CAsyncIO* target = nullptr);
    // Reads length bytes of the file fd at offset into buffer (pread, again after a short
    // read): the completion's byte count is what was read, fewer only at the end of the file.
    static bool Read(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length, uint64_t offset,
                     IoHandler handler, CAsyncIO* target = nullptr);
    // Writes length bytes of buffer to the file fd at offset (pwrite, again after a short
    // write); the completion's byte count is what was written, all of it unless failed.
    static bool Write(CAsyncIO& owner, BlockingJob& job, int fd, const void* buffer, uint64_t length, uint64_t offset,
                      IoHandler handler, CAsyncIO* target = nullptr);

    // A read that blocks only in the pool: the bytes that the page cache holds are read at once
    // on the calling thread (preadv2 with RWF_NOWAIT, which never waits for the disk); when
    // they are all of the length bytes, or all up to the end of the file, ReadNow returns their
    // count and starts nothing. Otherwise the rest is read by a Read job, whose completion
    // reports all the bytes read including those read at once, and ReadNow returns kQueued;
    // kFailed (errno set) when the read fails or the job cannot start. A file system that
    // cannot read without waiting has all its reads done in the pool.
    static int64_t ReadNow(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length, uint64_t offset,
                           IoHandler handler, CAsyncIO* target = nullptr);

    template <class T>
    static bool Read(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length, uint64_t offset,
                     void (T::*handler)(IoPacket*, uint64_t, bool), T* target) {
        return Read(owner, job, fd, buffer, length, offset, IoHandlerOf(handler), target);
    }
    template <class T>
    static bool Write(CAsyncIO& owner, BlockingJob& job, int fd, const void* buffer, uint64_t length, uint64_t offset,
                      void (T::*handler)(IoPacket*, uint64_t, bool), T* target) {
        return Write(owner, job, fd, buffer, length, offset, IoHandlerOf(handler), target);
    }
    template <class T>
    static int64_t ReadNow(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length, uint64_t offset,
                           void (T::*handler)(IoPacket*, uint64_t, bool), T* target) {
        return ReadNow(owner, job, fd, buffer, length, offset, IoHandlerOf(handler), target);
    }

    // The pool's threads while the engine runs (0 otherwise).
    static int ThreadCount();
    // True on one of the pool's threads.
    static bool OnPoolThread();
    // Jobs whose blocking part has run since the process started.
    static uint64_t JobsRun();

    // CNetwork::Start and CNetwork::Stop (see above); not for other callers.
    static void StartPool();
    static void StopPool();

private:
    // Counts the job in owner and queues it, its kind's fields set; false when the pool is
    // stopped.
    static bool Queue(CAsyncIO& owner, BlockingJob& job, IoHandler handler, CAsyncIO* target);
    // Claims job and starts a read or a write of which done bytes were moved already.
    static bool StartTransfer(CAsyncIO& owner, BlockingJob& job, BlockingJob::Kind kind, int fd, void* buffer,
                              uint64_t length, uint64_t offset, uint64_t done, IoHandler handler, CAsyncIO* target);
};

}  // namespace marlox
