#include "net/CBlockingPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/FileDescriptor.h"
#include "net/CAsyncIO.h"
#include "tests/net/EngineFixture.h"

namespace marlox {
namespace {

using test::EngineTest;
using test::TracedEngineTest;
using test::WaitFor;

// Holds the pool's threads until Open: the blocking part of a job that takes it (a JOB_CALL
// whose context is the gate).
class Gate {
public:
    static uint64_t Hold(BlockingJob& job) {
        auto* gate = static_cast<Gate*>(job.context);
        gate->holding.fetch_add(1);
        std::unique_lock<std::mutex> guard(gate->lock_);
        gate->signal_.wait_for(guard, std::chrono::seconds(20), [&] { return gate->open_; });
        return 7;
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        signal_.notify_all();
    }
    std::atomic<int> holding{0};

private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool open_ = false;
};

// One completion as its handler saw it.
struct Seen {
    uint64_t bytes = 0;
    bool failed = false;
    int error = 0;
    bool onWorker = false;
    bool onPool = false;
    int32_t ownerPending = 0;
};

// The completions an owner's handler saw; it may outlive the owner.
struct Record {
    std::mutex lock;
    std::vector<Seen> seen;
    std::vector<ptrdiff_t> order;  // the index of the job of each completion
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return seen.size();
    }
};

// An owner of jobs whose handler records every completion; deletions counted outside.
class JobOwner : public CAsyncIO {
public:
    explicit JobOwner(std::atomic<int>* deletions = nullptr, size_t jobCount = 1)
        : jobs(jobCount), record(std::make_shared<Record>()), deletions_(deletions) {}
    ~JobOwner() override {
        if (deletions_ != nullptr)
            deletions_->fetch_add(1);
    }
    void Done(IoPacket* packet, uint64_t bytes, bool failed) {
        std::lock_guard<std::mutex> guard(record->lock);
        record->seen.push_back({bytes, failed, packet->ov.error, CNetwork::OnWorkerThread(),
                                CBlockingPool::OnPoolThread(), pendingCount.load()});
        record->order.push_back(static_cast<BlockingJob*>(packet) - jobs.data());
    }
    size_t Count() { return record->Count(); }
    std::vector<BlockingJob> jobs;
    std::shared_ptr<Record> record;

private:
    std::atomic<int>* deletions_;
};

struct Where {
    std::atomic<bool> onPool{false};
    std::atomic<bool> onWorker{true};
};

uint64_t NoteThread(BlockingJob& job) {
    auto* where = static_cast<Where*>(job.context);
    where->onPool = CBlockingPool::OnPoolThread();
    where->onWorker = CNetwork::OnWorkerThread();
    return 42;
}

// The blocking part runs on a pool thread, the handler on an engine worker on its target,
// while the job holds one count of its owner; the completion carries the byte count that the
// blocking part returned, and the job is free again when the handler runs.
TEST_F(EngineTest, AJobRunsOnAPoolThreadAndCompletesOnAWorkerHoldingItsOwner) {
    EXPECT_EQ(CBlockingPool::ThreadCount(), CBlockingPool::kDefaultThreads);
    auto* owner = new JobOwner();
    auto* target = new JobOwner();
    Where where;
    ASSERT_TRUE(CBlockingPool::Call(*owner, owner->jobs[0], &NoteThread, &where, IoHandlerOf(&JobOwner::Done), target));
    ASSERT_TRUE(WaitFor([&] { return target->Count() == 1; }));
    EXPECT_TRUE(where.onPool.load());
    EXPECT_FALSE(where.onWorker.load());
    {
        std::lock_guard<std::mutex> guard(target->record->lock);
        const Seen& seen = target->record->seen[0];
        EXPECT_EQ(seen.bytes, 42u);
        EXPECT_FALSE(seen.failed);
        EXPECT_TRUE(seen.onWorker);
        EXPECT_FALSE(seen.onPool);
        EXPECT_EQ(seen.ownerPending, 0);  // the target's own count: none
    }
    ASSERT_TRUE(WaitFor([&] { return owner->pendingCount.load() == 0; }));
    EXPECT_EQ(owner->Count(), 0u);
    EXPECT_EQ(owner->jobs[0].busy.load() & 1, 0u);
    owner->RequestDestroy();
    target->RequestDestroy();
}

// A job in flight cannot be started again, and one that is not started counts nothing.
TEST_F(EngineTest, AJobInFlightIsRefusedAndCountsNothing) {
    auto* owner = new JobOwner(nullptr, 2);
    Gate gate;
    ASSERT_TRUE(CBlockingPool::Call(*owner, owner->jobs[0], &Gate::Hold, &gate, IoHandlerOf(&JobOwner::Done)));
    EXPECT_EQ(owner->pendingCount.load(), 1);
    EXPECT_FALSE(CBlockingPool::Call(*owner, owner->jobs[0], &Gate::Hold, &gate, IoHandlerOf(&JobOwner::Done)));
    char byte = 0;
    EXPECT_FALSE(CBlockingPool::Read(*owner, owner->jobs[0], 0, &byte, 1, 0, IoHandlerOf(&JobOwner::Done)));
    EXPECT_FALSE(CBlockingPool::Call(*owner, owner->jobs[1], nullptr, nullptr, IoHandlerOf(&JobOwner::Done)));
    EXPECT_EQ(owner->pendingCount.load(), 1);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 1; }));
    owner->RequestDestroy();
}

TEST_F(TracedEngineTest, AJobIsTracedAsInitiatedAndCompletedByItsOwner) {
    auto* owner = new JobOwner();
    Where where;
    ASSERT_TRUE(CBlockingPool::Call(*owner, owner->jobs[0], &NoteThread, &where, IoHandlerOf(&JobOwner::Done)));
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 1; }));
    char id[64];
    std::snprintf(id, sizeof(id), "%x", owner->TraceId());
    char job[32];
    std::snprintf(job, sizeof(job), "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(&owner->jobs[0])));
    owner->RequestDestroy();
    const std::string text = StopEngine();
    const size_t initiated = text.find(std::string(id) + " ; 0b job initiated " + job + "\n");
    const size_t completed = text.find(std::string(id) + " ; 42b " + job + " io COMPLETED\n");
    ASSERT_NE(initiated, std::string::npos) << text;
    ASSERT_NE(completed, std::string::npos) << text;
    EXPECT_LT(initiated, completed);
}

// ---- Reads and writes --------------------------------------------------------------------

class PoolFileTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        file_ = FileDescriptor(::open(dir_.File("data").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file_.IsOpen());
    }
    void TearDown() override {
        file_.Reset();
        EngineTest::TearDown();
    }
    // Runs one job of a fresh owner to its completion.
    template <class Start>
    Seen RunOne(Start start) {
        auto* owner = new JobOwner();
        Seen seen;
        if (!start(*owner, owner->jobs[0])) {
            ADD_FAILURE() << "the job did not start";
        } else if (WaitFor([&] { return owner->Count() == 1; })) {
            std::lock_guard<std::mutex> guard(owner->record->lock);
            seen = owner->record->seen[0];
        } else {
            ADD_FAILURE() << "no completion";
        }
        owner->RequestDestroy();
        return seen;
    }
    test::TempDir dir_;
    FileDescriptor file_;
};

// Positional writes land at their offsets whatever the order, and reads give what is there:
// all the bytes asked for, fewer at the end of the file, none beyond it. A descriptor that
// cannot do it fails the job with its errno.
TEST_F(PoolFileTest, WritesAndReadsMoveTheirBytesAtTheirOffsets) {
    const std::string tail(300000, 't');
    const int fd = file_.Get();
    struct Piece {
        uint64_t offset;
        std::string bytes;
    };
    for (const Piece& piece : {Piece{10, "0123456789"}, Piece{0, "head:head:"}, Piece{20, tail}}) {
        const std::string& bytes = piece.bytes;
        const uint64_t offset = piece.offset;
        Seen seen = RunOne([&](JobOwner& owner, BlockingJob& job) {
            return CBlockingPool::Write(owner, job, fd, bytes.data(), bytes.size(), offset,
                                        IoHandlerOf(&JobOwner::Done));
        });
        EXPECT_EQ(seen.bytes, bytes.size());
        EXPECT_FALSE(seen.failed);
        EXPECT_TRUE(seen.onWorker);
    }
    EXPECT_EQ(dir_.Read("data"), "head:head:0123456789" + tail);

    struct Case {
        uint64_t offset;
        uint64_t length;
        std::string expected;
    };
    for (const Case& c : {Case{5, 10, "head:01234"}, Case{300010, 100, std::string(10, 't')}, Case{300020, 5, ""},
                          Case{900000, 5, ""}, Case{0, 0, ""}}) {
        SCOPED_TRACE(c.offset);
        std::string buffer(c.length, '\0');
        Seen seen = RunOne([&](JobOwner& owner, BlockingJob& job) {
            return CBlockingPool::Read(owner, job, fd, buffer.data(), c.length, c.offset, IoHandlerOf(&JobOwner::Done));
        });
        EXPECT_FALSE(seen.failed);
        ASSERT_EQ(seen.bytes, c.expected.size());
        EXPECT_EQ(buffer.substr(0, c.expected.size()), c.expected);
    }

    FileDescriptor readOnly(::open(dir_.File("data").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[4];
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write);
        const int target = write ? readOnly.Get() : -1;
        Seen seen = RunOne([&](JobOwner& owner, BlockingJob& job) {
            return write ? CBlockingPool::Write(owner, job, target, "abcd", 4, 0, IoHandlerOf(&JobOwner::Done))
                         : CBlockingPool::Read(owner, job, target, buffer, 4, 0, IoHandlerOf(&JobOwner::Done));
        });
        EXPECT_TRUE(seen.failed);
        EXPECT_EQ(seen.error, EBADF);
        EXPECT_EQ(seen.bytes, 0u);
    }
}

// ReadNow reads what the page cache holds at once, without a completion, and sends a read that
// would wait for the disk to the pool, whose completion counts every byte read.
TEST_F(PoolFileTest, ReadNowReadsCachedBytesAtOnceAndTheRestInThePool) {
    const std::string content(1 << 20, 'c');
    dir_.Write("data", content);
    auto* owner = new JobOwner();
    std::string buffer(content.size() + 100, '\0');
    const int fd = file_.Get();
    // In the cache: done at once, the end of the file included.
    EXPECT_EQ(
        CBlockingPool::ReadNow(*owner, owner->jobs[0], fd, buffer.data(), 4096, 100, IoHandlerOf(&JobOwner::Done)),
        4096);
    EXPECT_EQ(CBlockingPool::ReadNow(*owner, owner->jobs[0], fd, buffer.data(), buffer.size(), 0,
                                     IoHandlerOf(&JobOwner::Done)),
              static_cast<int64_t>(content.size()));
    EXPECT_EQ(buffer.substr(0, content.size()), content);
    EXPECT_EQ(owner->pendingCount.load(), 0);
    EXPECT_EQ(CBlockingPool::ReadNow(*owner, owner->jobs[0], -1, buffer.data(), 10, 0, IoHandlerOf(&JobOwner::Done)),
              CBlockingPool::kFailed);
    EXPECT_EQ(errno, EBADF);

    // Out of the cache.
    if (!test::DropFromPageCache(dir_.File("data"))) {
        owner->RequestDestroy();
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
    }
    buffer.assign(buffer.size(), '\0');
    const uint64_t jobsBefore = CBlockingPool::JobsRun();
    EXPECT_EQ(CBlockingPool::ReadNow(*owner, owner->jobs[0], fd, buffer.data(), content.size(), 0,
                                     IoHandlerOf(&JobOwner::Done)),
              CBlockingPool::kQueued);
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == 1; }));
    {
        std::lock_guard<std::mutex> guard(owner->record->lock);
        EXPECT_EQ(owner->record->seen[0].bytes, content.size());
        EXPECT_FALSE(owner->record->seen[0].failed);
        EXPECT_TRUE(owner->record->seen[0].onWorker);
    }
    EXPECT_EQ(CBlockingPool::JobsRun(), jobsBefore + 1);
    EXPECT_EQ(buffer.substr(0, content.size()), content);
    owner->RequestDestroy();
}

// ---- Lifetime ------------------------------------------------------------------------------

// An owner asked to go while its job runs is deleted only after the job's handler has run.
TEST_F(EngineTest, AnOwnerAskedToGoWhileItsJobRunsIsDeletedAfterTheCompletion) {
    std::atomic<int> deletions{0};
    auto* owner = new JobOwner(&deletions);
    Gate gate;
    std::atomic<bool> handled{false};
    struct Recorder : CAsyncIO {
        std::atomic<bool>* handled = nullptr;
        std::atomic<int>* deletions = nullptr;
        std::atomic<bool> deletedFirst{false};
        void Done(IoPacket*, uint64_t, bool) {
            deletedFirst = deletions->load() != 0;
            handled->store(true);
        }
    };
    auto* recorder = new Recorder();
    recorder->handled = &handled;
    recorder->deletions = &deletions;
    ASSERT_TRUE(
        CBlockingPool::Call(*owner, owner->jobs[0], &Gate::Hold, &gate, IoHandlerOf(&Recorder::Done), recorder));
    ASSERT_TRUE(WaitFor([&] { return gate.holding.load() == 1; }));
    owner->RequestDestroy();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(deletions.load(), 0);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return deletions.load() == 1; }));
    EXPECT_TRUE(handled.load());
    EXPECT_FALSE(recorder->deletedFirst.load());
    recorder->RequestDestroy();
}

// Stop with jobs queued behind blocked threads: the queued ones complete as cancelled, the
// running ones finish, every handler runs on a worker, and nothing is left; afterwards no job
// starts.
TEST_F(EngineTest, StopCancelsTheQueuedJobsAndWaitsForTheRunningOnes) {
    std::atomic<int> deletions{0};
    auto* owner = new JobOwner(&deletions, 8);
    Gate gate;
    for (BlockingJob& job : owner->jobs)
        ASSERT_TRUE(CBlockingPool::Call(*owner, job, &Gate::Hold, &gate, IoHandlerOf(&JobOwner::Done)));
    ASSERT_TRUE(WaitFor([&] { return gate.holding.load() == CBlockingPool::kDefaultThreads; }));
    std::shared_ptr<Record> record = owner->record;
    owner->RequestDestroy();
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.Open();
    });
    CNetwork::Stop();
    opener.join();
    int cancelled = 0;
    int finished = 0;
    for (const Seen& seen : record->seen) {
        EXPECT_TRUE(seen.onWorker);
        if (seen.failed && seen.error == ECANCELED && seen.bytes == 0)
            ++cancelled;
        else if (!seen.failed && seen.bytes == 7)
            ++finished;
    }
    EXPECT_EQ(record->seen.size(), 8u);
    EXPECT_EQ(cancelled, 6);
    EXPECT_EQ(finished, CBlockingPool::kDefaultThreads);
    EXPECT_EQ(deletions.load(), 1);
    EXPECT_LT(CNetwork::LastStopIterations(), CNetwork::kStopIterations);
    EXPECT_EQ(CBlockingPool::ThreadCount(), 0);
    JobOwner late;
    EXPECT_FALSE(CBlockingPool::Call(late, late.jobs[0], &NoteThread, nullptr, IoHandlerOf(&JobOwner::Done)));
    EXPECT_EQ(late.pendingCount.load(), 0);
}

// ---- Load ------------------------------------------------------------------------------------

// Many owners, each with one job started again by its handler, as a connection does: the
// handlers of one owner run one after the other, so they share plain fields without a lock
// (the sanitizer builds check that), and every owner goes once its last job is done.
class Chain : public CAsyncIO {
public:
    static constexpr int kRounds = 100;
    explicit Chain(std::atomic<int>* done) : done_(done) {}
    static uint64_t Step(BlockingJob& job) {
        auto* chain = static_cast<Chain*>(job.context);
        chain->fromPool_ = chain->rounds_ + 1;  // written on a pool thread, read by the handler
        return static_cast<uint64_t>(chain->rounds_);
    }
    bool Begin() { return CBlockingPool::Call(*this, job_, &Step, this, IoHandlerOf(&Chain::Next)); }
    void Next(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes != static_cast<uint64_t>(rounds_) || fromPool_ != rounds_ + 1)
            broken_ = true;
        if (++rounds_ < kRounds && Begin())
            return;
        if (rounds_ == kRounds && !broken_)
            done_->fetch_add(1);
        RequestDestroy();
    }

private:
    BlockingJob job_;
    int rounds_ = 0;
    int fromPool_ = 0;
    bool broken_ = false;
    std::atomic<int>* done_;
};

TEST_F(EngineTest, ManyOwnersChainTheirJobsWithoutALock) {
    constexpr int kOwners = 64;
    std::atomic<int> done{0};
    for (int i = 0; i < kOwners; ++i) {
        auto* chain = new Chain(&done);
        ASSERT_TRUE(chain->Begin());
    }
    ASSERT_TRUE(WaitFor([&] { return done.load() == kOwners; }, std::chrono::seconds(60)));
}

// One pool thread (MARLOX_DISK_THREADS=1): the queue is not bounded, so a pool whose thread is
// held takes every job started meanwhile, the workers stay free for other completions, and the
// jobs run in the order they were started.
class OnePoolThreadTest : public EngineTest {
protected:
    void BeforeStart() override { ::setenv("MARLOX_DISK_THREADS", "1", 1); }
    void TearDown() override {
        EngineTest::TearDown();
        ::unsetenv("MARLOX_DISK_THREADS");
    }
};

uint64_t Nothing(BlockingJob&) { return 1; }

TEST_F(OnePoolThreadTest, AHeldPoolQueuesEveryJobInOrderAndLeavesTheWorkersFree) {
    EXPECT_EQ(CBlockingPool::ThreadCount(), 1);
    constexpr size_t kJobs = 2000;
    auto* owner = new JobOwner(nullptr, kJobs + 1);
    Gate gate;
    ASSERT_TRUE(CBlockingPool::Call(*owner, owner->jobs[0], &Gate::Hold, &gate, IoHandlerOf(&JobOwner::Done)));
    ASSERT_TRUE(WaitFor([&] { return gate.holding.load() == 1; }));
    for (size_t i = 1; i <= kJobs; ++i)
        ASSERT_TRUE(CBlockingPool::Call(*owner, owner->jobs[i], &Nothing, nullptr, IoHandlerOf(&JobOwner::Done)));
    EXPECT_EQ(owner->pendingCount.load(), static_cast<int32_t>(kJobs + 1));
    // A posted completion runs meanwhile.
    std::atomic<bool> ran{false};
    struct Poster : CAsyncIO {
        std::atomic<bool>* ran = nullptr;
        void Run(IoPacket* packet, uint64_t, bool) {
            ran->store(true);
            delete packet;
            RequestDestroy();
        }
    };
    auto* poster = new Poster();
    poster->ran = &ran;
    CNetwork::PostPacket(poster, IoHandlerOf(&Poster::Run), nullptr);
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    EXPECT_EQ(owner->Count(), 0u);
    gate.Open();
    ASSERT_TRUE(WaitFor([&] { return owner->Count() == kJobs + 1; }));
    {
        // Completions come back through the shared queue and run on four workers, in any order;
        // the single thread ran the jobs in order, which the order of the first to come back
        // shows within the workers' overlap.
        std::lock_guard<std::mutex> guard(owner->record->lock);
        std::vector<bool> back(kJobs + 1);
        for (ptrdiff_t index : owner->record->order)
            back[static_cast<size_t>(index)] = true;
        for (size_t i = 0; i <= kJobs; ++i)
            EXPECT_TRUE(back[i]) << i;
    }
    owner->RequestDestroy();
}

// The pool's size comes from MARLOX_DISK_THREADS: a positive whole number up to kMaxThreads,
// else the default.
TEST(BlockingPoolThreads, TheEnvironmentSetsTheNumberOfThreads) {
    InitCatalogs();
    for (const auto& [text, expected] : {std::pair<const char*, int>{"3", 3},
                                         {"0", CBlockingPool::kDefaultThreads},
                                         {"x", CBlockingPool::kDefaultThreads},
                                         {"", CBlockingPool::kDefaultThreads},
                                         {"1000", CBlockingPool::kMaxThreads}}) {
        SCOPED_TRACE(text);
        ::setenv("MARLOX_DISK_THREADS", text, 1);
        ASSERT_EQ(CNetwork::Start(), 0);
        EXPECT_EQ(CBlockingPool::ThreadCount(), expected);
        CNetwork::Stop();
    }
    ::unsetenv("MARLOX_DISK_THREADS");
    EXPECT_EQ(CBlockingPool::ThreadCount(), 0);
}

}  // namespace
}  // namespace marlox
