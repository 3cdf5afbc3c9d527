// The queue and the workers: the shared completion queue and each worker's own list, the
// worker threads and their loop, running completions, posting, Start and Stop, the limits and
// the engine's clock (CNetwork.h has the design and the map of the engine's files).

#include "net/CNetwork.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CAsyncIO.h"
#include "net/CBlockingPool.h"
#include "net/EngineState.h"
#include "net/NetAddress.h"

namespace marlox {

std::atomic<int32_t> liveObjects{0};

namespace engine {

Engine g_engine;
thread_local Worker* t_worker = nullptr;

uint64_t EnvironmentNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return (*end == '\0' && value > 0) ? value : fallback;
}

namespace {

ConnectionLimits g_limits;

// Descriptors kept out of the connections' share: listening sockets, epoll, logs, configuration
// and language files, the ZIP walk's folders, the small files kept open for the next downloads
// (a few a worker, http/OpenFileCache.h).
constexpr uint64_t kSpareDescriptors = 128;

void ReadLimits(uint64_t descriptors) {
    ConnectionLimits limits;
    limits.headMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_HEAD_TIMEOUT", 60) * 1000);
    limits.keepAliveMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_KEEPALIVE_TIMEOUT", 75) * 1000);
    limits.progressMs = static_cast<int64_t>(EnvironmentNumber("MARLOX_PROGRESS_TIMEOUT", 60) * 1000);
    limits.perClient =
        static_cast<uint32_t>(std::min<uint64_t>(EnvironmentNumber("MARLOX_MAX_PER_CLIENT", 64), UINT32_MAX));
    const uint64_t room = ConnectionRoom(descriptors, limits.localReserve);
    const uint64_t asked = EnvironmentNumber("MARLOX_MAX_CONNECTIONS", limits.maxConnections);
    limits.maxConnections = static_cast<uint32_t>(std::max<uint64_t>(1, std::min(asked, room)));
    g_limits = limits;
}

void Wake() {
    uint64_t one = 1;
    ssize_t written = ::write(g_engine.wakeFd.Get(), &one, sizeof(one));
    (void)written;  // a full counter still leaves the descriptor readable
}

// The bell is a futex of its own rather than std::atomic::wait, which spins and calls
// sched_yield a dozen times before it sleeps: a worker with nothing to do sleeps at once (new
// connection per request: 0.2 sched_yield a request fewer). Its callers ring it only when
// someone sleeps. A watching sleeper (watchMs > 0) wakes after watchMs at the latest: true
// when it woke so, unrung.
bool SleepOnBell(uint32_t heard, int64_t watchMs) {
    static_assert(sizeof(g_engine.bell) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    timespec watch{static_cast<time_t>(watchMs / 1000), static_cast<long>(watchMs % 1000) * 1000000};
    // EINTR, ETIMEDOUT, or EAGAIN when it rang since it was heard: the caller looks again.
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_engine.bell), FUTEX_WAIT_PRIVATE, heard,
                     watchMs > 0 ? &watch : nullptr, nullptr, 0) != 0 &&
           errno == ETIMEDOUT;
}

void RingBell() {
    g_engine.bell.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&g_engine.bell), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Work waits in the shared queue: a worker asleep on the bell hears the bell, else an idle worker
// in epoll_wait hears the wake-up descriptor. One is called, and only when someone is there to
// hear it: the sleeper takes the item while the poller goes on waiting (waking both cost a
// context switch for nothing). The counters are raised before their owners look at the queue,
// so a worker that goes idle after this look still sees the item.
void CallForHelp() {
    if (g_engine.sleepers.load() > 0)
        RingBell();
    else if (g_engine.idleWorkers.load() > 0)
        Wake();
}

IoPacket* PopShared() {
    // The common case, an empty queue, takes no lock.
    if (g_engine.queued.load(std::memory_order_acquire) == 0)
        return nullptr;
    bool more = false;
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
            // one item while more wait passes the call on to another worker.
            more = g_engine.head != nullptr;
        }
    }
    if (more)
        CallForHelp();
    return packet;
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

// Whether any worker but self began its current run of handlers less than kLongRunMs ago: it
// will poll again soon.
bool AnotherWillPollSoon(const Worker* self, int64_t now) {
    for (const auto& other : g_engine.workers) {
        if (!other || other.get() == self)
            continue;
        const int64_t since = other->runningSince.load(std::memory_order_relaxed);
        if (since != 0 && now - since < kLongRunMs)
            return true;
    }
    return false;
}

// Sleeps on the bell while another worker polls, until the bell rings, work waits in the
// shared queue, or nobody polls. While the engine is busy (events in the last kBusyWindowMs),
// on watch: a poller that got few events and runs them quickly calls nobody, and if its
// handler blocks instead, the watcher finds on one of its rounds of kWatchMs that nobody polls
// and that no other worker will soon poll again, and returns to poll. Until then, a watcher
// sleeps on although nobody polls: a worker that runs handlers will poll when it is done.
// A watcher counts itself before it looks at polling, and the poller stops polling before it
// counts the watchers: one of the two sees the other.
void Sleep(const Worker* worker) {
    g_engine.sleepers.fetch_add(1);
    bool watch = false;
    for (;;) {
        const uint32_t bell = g_engine.bell.load();
        const int64_t now = CNetwork::CoarseMilliseconds();
        const bool busy = now - g_engine.lastEventsMs.load(std::memory_order_relaxed) < kBusyWindowMs;
        if (busy != watch) {
            watch = busy;
            g_engine.watchers.fetch_add(watch ? 1 : -1);
        }
        if (g_engine.queued.load() != 0)
            break;
        if (g_engine.polling.load() == 0 && !(watch && AnotherWillPollSoon(worker, now)))
            break;
        if (!SleepOnBell(bell, watch ? kWatchMs : 0))
            break;  // rung: look for work
    }
    if (watch)
        g_engine.watchers.fetch_sub(1);
    g_engine.sleepers.fetch_sub(1);
}

void WorkerMain(Worker* worker) {
    t_worker = worker;
    epoll_event events[kEventsPerWait];
    // How long this worker's recent runs of events took: a moving average (weight 1/4 for
    // the latest run), in nanoseconds.
    int64_t recentRunNs = 0;
    for (;;) {
        bool exit = false;
        int64_t batchStart = 0;
        for (int i = 0; i < kBatch && !exit; ++i) {
            // A round of long items (a ZIP slice read by the pool: a checksum and a send of
            // 512 KiB each) ends once the engine clock has moved, so that this worker polls and
            // no connection that became ready meanwhile waits for all of them.
            if (i > 0 && CNetwork::CoarseMilliseconds() != batchStart)
                break;
            IoPacket* packet = PopShared();
            if (!packet)
                break;
            if (i == 0) {
                batchStart = CNetwork::CoarseMilliseconds();
                worker->runningSince.store(batchStart, std::memory_order_relaxed);
            }
            exit = RunCompletion(packet);
            RunLocal(*worker);
        }
        if (exit)
            break;
        bool blocking = g_engine.queued.load() == 0;
        if (blocking)
            worker->runningSince.store(0, std::memory_order_relaxed);
        if (blocking && g_engine.polling.exchange(1) != 0) {
            Sleep(worker);
            continue;
        }
        const bool poller = blocking;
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
        const int64_t now = n > 0 ? CNetwork::CoarseMilliseconds() : 0;
        if (poller) {
            g_engine.polling.store(0);
            if (n > 0 && g_engine.lastEventsMs.load(std::memory_order_relaxed) != now)
                g_engine.lastEventsMs.store(now, std::memory_order_relaxed);
            // Someone else waits for readiness while this worker runs what it took, when
            // kBusyEvents came at once (more work than one worker keeps up with), or when no
            // other worker will soon poll again (the others sleep, or have been running for
            // kLongRunMs: a handler that blocks, on a disk read say, or a large listing, would
            // hold every other connection up) and either this worker's runs take long enough to
            // be worth a second worker (kHelpRunNs: file streams, TLS handshakes) or no sleeper
            // watches. A worker that has just begun running handlers polls again when it is
            // done: woken for every batch of a few events, the sleepers woke and went back to
            // sleep once for every second request on a machine with idle cores (64 KiB
            // keep-alive: 38 us of CPU a request instead of 32). Woken for every new connection
            // when it serves one in 20 us, they cost it 14 % more CPU a request.
            if (n > 0 && g_engine.sleepers.load() > 0 &&
                (n >= kBusyEvents ||
                 (!AnotherWillPollSoon(worker, now) && (recentRunNs >= kHelpRunNs || g_engine.watchers.load() == 0))))
                RingBell();
        }
        // The events' handlers are a new run of this worker's, as a round of shared items is.
        if (n > 0)
            worker->runningSince.store(now, std::memory_order_relaxed);
        const auto runStart = n > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        for (int i = 0; i < n; ++i) {
            Dispatch(events[i]);
            RunLocal(*worker);  // what the event's handlers queued on this worker
        }
        if (n > 0)
            recentRunNs =
                (recentRunNs * 3 + std::chrono::nanoseconds(std::chrono::steady_clock::now() - runStart).count()) / 4;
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

void PushShared(IoPacket* packet) {
    {
        std::lock_guard<std::mutex> guard(g_engine.queueLock);
        Append(g_engine.head, g_engine.tail, packet);
        g_engine.queued.fetch_add(1);
    }
    CallForHelp();
}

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

void RunCompletions(IoPacket* head) {
    while (head) {
        IoPacket* next = head->next;
        head->next = nullptr;
        RunCompletion(head);
        head = next;
    }
}

void QueueCompletion(IoPacket* packet) {
    EnterEngine(packet);
    // An accept that completed as it started (its listener's event came before the accept
    // did) would wait in this worker's list behind the handler of the connection accepted
    // before it, which may block, and nobody else accepts meanwhile. Shared, another worker
    // takes it.
    Worker* worker = t_worker;
    if (worker && packet->ov.op != IoOverlapped::OP_ACCEPT) {
        Append(worker->localHead, worker->localTail, packet);
        return;
    }
    PushShared(packet);
}

}  // namespace engine

using namespace engine;

ConnectionLimits& CNetwork::Limits() { return g_limits; }

int64_t CNetwork::CoarseMilliseconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

uint64_t ConnectionRoom(uint64_t descriptors, uint32_t localReserve) {
    if (descriptors <= kSpareDescriptors)
        return 1;
    const uint64_t sockets = (descriptors - kSpareDescriptors) / 3 * 2;
    return sockets > localReserve ? sockets - localReserve : 1;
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
    g_engine.polling = 0;
    g_engine.sleepers = 0;
    g_engine.watchers = 0;
    g_engine.lastEventsMs = 0;
    {
        std::lock_guard<std::mutex> guard(g_engine.starvedLock);
        g_engine.starved.clear();
        g_engine.anyStarved = false;
    }
    g_engine.queued = 0;
    g_engine.running = true;
    // Every worker exists before any runs: the poller reads the others' runningSince.
    for (auto& worker : g_engine.workers)
        worker = std::make_unique<Worker>();
    for (auto& worker : g_engine.workers)
        worker->thread = std::thread(WorkerMain, worker.get());
    CBlockingPool::StartPool();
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
    // Queued jobs complete as failed and running ones end, while the workers run their
    // handlers; no job starts after this.
    CBlockingPool::StopPool();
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
    bool abandoned[kWorkerCount] = {};
    for (int i = 0; i < kWorkerCount; ++i) {
        Worker& worker = *g_engine.workers[i];
        std::unique_lock<std::mutex> guard(worker.doneLock);
        bool ended = worker.doneSignal.wait_for(guard, std::chrono::seconds(10), [&] { return worker.finished; });
        guard.unlock();
        if (ended)
            worker.thread.join();
        else
            worker.thread.detach();  // a handler that never returns: abandoned
        abandoned[i] = !ended;
    }
    // Only once every worker has ended: a poller reads the other workers. An abandoned worker
    // keeps its record, which its thread may still use.
    for (int i = 0; i < kWorkerCount; ++i) {
        if (abandoned[i])
            (void)g_engine.workers[i].release();
        else
            g_engine.workers[i].reset();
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

namespace {

// Both posts: the packet (allocated when null) is marked busy and filled, then queued on the
// shared queue, or (local) on the calling worker's own list when there is one.
void Post(CAsyncIO* owner, IoHandler handler, IoPacket* packet, bool local) {
    if (!packet) {
        packet = new IoPacket();
        packet->engineAllocated = 1;
    }
    packet->TryClaim();  // a packet re-posted by its own handler is busy already
    packet->owner = owner;
    packet->handler = handler;
    packet->ov.transferred = 0;
    packet->failed = false;
    if (local) {
        QueueCompletion(packet);
        return;
    }
    EnterEngine(packet);
    PushShared(packet);
}

}  // namespace

void CNetwork::PostPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet) { Post(owner, handler, packet, false); }

void CNetwork::PostLocalPacket(CAsyncIO* owner, IoHandler handler, IoPacket* packet) {
    Post(owner, handler, packet, true);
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
    if (OPENSSL_init_crypto(
            OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) !=
        1) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_OPENSSLINITIALIZATION_FAILED);
        std::exit(-1);
    }
    return 0;
}

void CNetwork::SetStopWaitStep(std::chrono::milliseconds step) { g_engine.stopWaitStep = step; }
int CNetwork::LastStopIterations() { return g_engine.lastStopIterations; }
bool CNetwork::OnWorkerThread() { return t_worker != nullptr; }

}  // namespace marlox
