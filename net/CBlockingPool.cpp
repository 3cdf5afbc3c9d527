// The pool for blocking work: its threads and queue, the jobs' blocking parts (positional reads
// and writes, calls) and the completion that runs their handlers on a worker (CBlockingPool.h
// has the design; CNetwork.h the engine's).

#include "net/CBlockingPool.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "messages/Report.h"
#include "net/CAsyncIO.h"
#include "net/EngineState.h"

namespace marlox {

namespace {

// A pool thread whose job has not ended this long after the stop began is abandoned.
constexpr std::chrono::seconds kStopWait{10};

struct Pool {
    std::mutex lock;  // everything below
    std::condition_variable work;
    std::condition_variable ended;
    BlockingJob* head = nullptr;
    BlockingJob* tail = nullptr;
    bool stopping = false;
    // Set when the stop gave up waiting for a thread: the thread posts nothing any more.
    bool abandoned = false;
    int liveThreads = 0;
    std::vector<std::thread> threads;
};

// Made by StartPool, replaced by the next one; only read while the engine runs. A pool that had
// to abandon a thread is left to that thread.
Pool* g_pool = nullptr;
thread_local bool t_poolThread = false;
std::atomic<uint64_t> g_jobsRun{0};

unsigned TraceOf(const void* address) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)); }

// The blocking part of a read or a write: repeated after a short transfer and after EINTR, from
// what was moved already (ov.transferred).
void Transfer(BlockingJob& job, bool write) {
    IoOverlapped& ov = job.ov;
    while (ov.transferred < ov.length) {
        const uint64_t done = ov.transferred;
        char* at = static_cast<char*>(ov.buffer) + done;
        const auto offset = static_cast<off_t>(ov.fileOffset + done);
        const size_t count = ov.length - done;
        const ssize_t n =
            write ? ::pwrite(ov.fileDescriptor, at, count, offset) : ::pread(ov.fileDescriptor, at, count, offset);
        if (n > 0) {
            ov.transferred += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            if (write) {  // a disk that takes nothing: not an end of file
                job.failed = true;
                ov.error = EIO;
            }
            return;
        }
        if (errno == EINTR)
            continue;
        job.failed = true;
        ov.error = errno;
        return;
    }
}

void RunJob(BlockingJob& job) {
    switch (job.kind) {
        case BlockingJob::JOB_READ:
            Transfer(job, false);
            break;
        case BlockingJob::JOB_WRITE:
            Transfer(job, true);
            break;
        case BlockingJob::JOB_CALL:
            job.ov.transferred = job.work(job);
            break;
    }
}

void PoolThreadMain(Pool* pool) {
    t_poolThread = true;
    std::unique_lock<std::mutex> guard(pool->lock);
    for (;;) {
        pool->work.wait(guard, [&] { return pool->head != nullptr || pool->stopping; });
        BlockingJob* job = pool->head;
        if (job == nullptr)
            break;  // stopping, nothing queued
        pool->head = job->nextJob;
        if (pool->head == nullptr)
            pool->tail = nullptr;
        job->nextJob = nullptr;
        guard.unlock();
        RunJob(*job);
        g_jobsRun.fetch_add(1, std::memory_order_relaxed);
        guard.lock();
        // Under the pool's lock, so that a stop that abandons this thread sees it post nothing
        // afterwards.
        if (!pool->abandoned)
            engine::PushShared(job);
    }
    --pool->liveThreads;
    pool->ended.notify_all();
}

// Claims job and clears its results; false when it is in flight.
bool Claim(BlockingJob& job, BlockingJob::Kind kind) {
    if (!job.TryClaim())
        return false;
    job.kind = kind;
    job.failed = false;
    job.ov.error = 0;
    job.ov.transferred = 0;
    return true;
}

}  // namespace

void CAsyncIO::BlockingJobCompleted(IoPacket* packet, uint64_t bytes, bool failed) {
    // Released last: from then on the owner may be deleted on another worker.
    auto completing = PendingOperation::Adopt(*this);
    MX_TRACE("%x ; %db %x io COMPLETED\n", TraceId(), static_cast<int>(bytes), TraceOf(packet));
    auto* job = static_cast<BlockingJob*>(packet);
    CAsyncIO* target = job->target;
    const IoHandler handler = job->userHandler;
    job->Release();  // the handler may start the job again
    if (handler != nullptr)
        (target->*handler)(packet, bytes, failed);
}

bool CBlockingPool::Queue(CAsyncIO& owner, BlockingJob& job, IoHandler handler, CAsyncIO* target) {
    Pool* pool = g_pool;
    if (pool == nullptr)
        return false;
    // The job may complete, and its owner go, as soon as it is queued.
    const unsigned ownerId = owner.TraceId();
    const auto length = static_cast<int>(job.ov.length);
    auto pending = PendingOperation::Begin(owner);
    job.owner = &owner;
    job.handler = IoHandlerOf(&CAsyncIO::BlockingJobCompleted);
    job.target = target != nullptr ? target : &owner;
    job.userHandler = handler;
    job.nextJob = nullptr;
    {
        std::lock_guard<std::mutex> guard(pool->lock);
        if (pool->stopping)
            return false;
        // Traced before the job is queued: a pool thread may finish it, and a worker trace its
        // completion, before this thread would get to a trace after the push.
        MX_TRACE("%x ; %db job initiated %x\n", ownerId, length, TraceOf(&job));
        engine::EnterEngine(&job);
        if (pool->tail != nullptr)
            pool->tail->nextJob = &job;
        else
            pool->head = &job;
        pool->tail = &job;
        pending.HandOver();
    }
    pool->work.notify_one();
    return true;
}

bool CBlockingPool::StartTransfer(CAsyncIO& owner, BlockingJob& job, BlockingJob::Kind kind, int fd, void* buffer,
                                  uint64_t length, uint64_t offset, uint64_t done, IoHandler handler,
                                  CAsyncIO* target) {
    if (!Claim(job, kind))
        return false;
    job.ov.fileDescriptor = fd;
    job.ov.buffer = buffer;
    job.ov.length = length;
    job.ov.fileOffset = offset;
    job.ov.transferred = done;
    if (Queue(owner, job, handler, target))
        return true;
    job.Release();
    return false;
}

bool CBlockingPool::Call(CAsyncIO& owner, BlockingJob& job, BlockingJob::Work work, void* context, IoHandler handler,
                         CAsyncIO* target) {
    if (work == nullptr || !Claim(job, BlockingJob::JOB_CALL))
        return false;
    job.work = work;
    job.context = context;
    job.ov.length = 0;
    if (Queue(owner, job, handler, target))
        return true;
    job.Release();
    return false;
}

bool CBlockingPool::Read(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length, uint64_t offset,
                         IoHandler handler, CAsyncIO* target) {
    return StartTransfer(owner, job, BlockingJob::JOB_READ, fd, buffer, length, offset, 0, handler, target);
}

bool CBlockingPool::Write(CAsyncIO& owner, BlockingJob& job, int fd, const void* buffer, uint64_t length,
                          uint64_t offset, IoHandler handler, CAsyncIO* target) {
    return StartTransfer(owner, job, BlockingJob::JOB_WRITE, fd, const_cast<void*>(buffer), length, offset, 0, handler,
                         target);
}

int64_t CBlockingPool::ReadNow(CAsyncIO& owner, BlockingJob& job, int fd, void* buffer, uint64_t length,
                               uint64_t offset, IoHandler handler, CAsyncIO* target) {
    uint64_t got = 0;
    while (got < length) {
        iovec rest{static_cast<char*>(buffer) + got, static_cast<size_t>(length - got)};
        const ssize_t n = ::preadv2(fd, &rest, 1, static_cast<off_t>(offset + got), RWF_NOWAIT);
        if (n > 0) {
            got += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0)
            return static_cast<int64_t>(got);  // the end of the file
        if (errno == EINTR)
            continue;
        // EAGAIN: a page is not in the cache (or its read-ahead is due); EOPNOTSUPP: the file
        // system cannot tell without waiting.
        if (errno != EAGAIN && errno != EOPNOTSUPP)
            return kFailed;
        break;
    }
    if (got == length)
        return static_cast<int64_t>(got);
    if (!StartTransfer(owner, job, BlockingJob::JOB_READ, fd, buffer, length, offset, got, handler, target)) {
        errno = EBUSY;
        return kFailed;
    }
    return kQueued;
}

int CBlockingPool::ThreadCount() {
    Pool* pool = g_pool;
    if (pool == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(pool->lock);
    return pool->stopping ? 0 : static_cast<int>(pool->threads.size());
}

bool CBlockingPool::OnPoolThread() { return t_poolThread; }

uint64_t CBlockingPool::JobsRun() { return g_jobsRun.load(std::memory_order_relaxed); }

void CBlockingPool::StartPool() {
    if (g_pool != nullptr && !g_pool->abandoned)
        delete g_pool;
    g_pool = new Pool();
    const auto count = static_cast<int>(
        std::min<uint64_t>(engine::EnvironmentNumber("MARLOX_DISK_THREADS", kDefaultThreads), kMaxThreads));
    std::lock_guard<std::mutex> guard(g_pool->lock);
    g_pool->threads.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        g_pool->threads.emplace_back(PoolThreadMain, g_pool);
        ++g_pool->liveThreads;
    }
}

void CBlockingPool::StopPool() {
    Pool* pool = g_pool;
    if (pool == nullptr)
        return;
    BlockingJob* cancelled = nullptr;
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(pool->lock);
        if (pool->stopping)
            return;
        pool->stopping = true;
        cancelled = pool->head;
        pool->head = pool->tail = nullptr;
        pool->work.notify_all();
        // The jobs that did not start complete as failed; their handlers run on the workers
        // while the running jobs end.
        while (BlockingJob* job = cancelled) {
            cancelled = job->nextJob;
            job->nextJob = nullptr;
            job->failed = true;
            job->ov.error = ECANCELED;
            engine::PushShared(job);
        }
        ended = pool->ended.wait_for(guard, kStopWait, [&] { return pool->liveThreads == 0; });
        if (!ended)
            pool->abandoned = true;
    }
    for (std::thread& thread : pool->threads) {
        if (ended)
            thread.join();
        else
            thread.detach();
    }
    pool->threads.clear();
}

}  // namespace marlox
