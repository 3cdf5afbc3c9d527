#include "net/CNetwork.h"

#include <atomic>
#include <thread>
#include <vector>

#include "net/CAsyncIO.h"
#include "tests/net/NetTestSupport.h"

namespace marlox {
namespace {

using test::EngineTest;
using test::TracedEngineTest;
using test::WaitFor;

// Two thirds of the descriptors beyond the server's own 128 go to sockets, less the local
// reserve; a limit too small for any still leaves one connection. 20 000 descriptors (a
// container's usual hard limit) hold 10 000 connections with room to spare.
TEST(ConnectionRoomTest, TwoThirdsOfTheDescriptorsBeyondTheServersOwnGoToSockets) {
    struct Case {
        uint64_t descriptors;
        uint32_t reserve;
        uint64_t room;
    };
    for (const Case& c :
         {Case{20000, 16, 13232}, Case{1024, 16, 580}, Case{256, 16, 68}, Case{256, 0, 84}, Case{152, 16, 1},
          Case{128, 16, 1}, Case{0, 16, 1}, Case{UINT64_MAX, 16, (UINT64_MAX - 128) / 3 * 2 - 16}}) {
        SCOPED_TRACE(c.descriptors);
        EXPECT_EQ(ConnectionRoom(c.descriptors, c.reserve), c.room);
    }
}

// An asynchronous object whose handlers record what they saw.
class Probe : public CAsyncIO {
public:
    // Each call appends one entry to every vector under the lock, so index i describes the same
    // call in all of them. It takes back one pending count, which the poster must have added
    // beforehand.
    void Handler(IoPacket* packet, uint64_t bytes, bool failed) {
        {
            std::lock_guard<std::mutex> guard(lock);
            onWorker.push_back(CNetwork::OnWorkerThread());
            sameThreadAsPoster.push_back(std::this_thread::get_id() == poster);
            seenBytes.push_back(bytes);
            seenFailed.push_back(failed);
            seenPackets.push_back(packet);
            // A packet the engine allocated for a null argument belongs to the handler. One
            // supplied by the poster may live on its stack, as own does below, and must not be
            // deleted.
            if (packet && packet->engineAllocated)
                delete packet;
        }
        // Last, after the lock is released (see Gate::Hold).
        pendingCount.fetch_sub(1);
    }
    std::mutex lock;
    // Written without the lock, so it must be set before the first post.
    std::thread::id poster;
    std::vector<bool> onWorker, sameThreadAsPoster, seenFailed;
    std::vector<uint64_t> seenBytes;
    std::vector<IoPacket*> seenPackets;
};

TEST_F(EngineTest, PostedPacketRunsOnceOnAWorkerWithZeroBytes) {
    auto* probe = new Probe();
    probe->poster = std::this_thread::get_id();
    IoPacket own;
    // Counted before posting: a worker may run the handler before PostPacket returns, and its
    // decrement must find the count already there.
    probe->pendingCount.fetch_add(2);
    CNetwork::PostPacket(probe, IoHandlerOf(&Probe::Handler), nullptr);
    CNetwork::PostPacket(probe, IoHandlerOf(&Probe::Handler), &own);
    // Zero means both handlers are done with the vectors and with own, which must outlive them.
    ASSERT_TRUE(WaitFor([&] { return probe->pendingCount.load() == 0; }));
    {
        std::lock_guard<std::mutex> guard(probe->lock);
        ASSERT_EQ(probe->seenBytes.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(probe->onWorker[i]);
            EXPECT_FALSE(probe->sameThreadAsPoster[i]);
            EXPECT_EQ(probe->seenBytes[i], 0u);
            EXPECT_FALSE(probe->seenFailed[i]);
        }
    }
    EXPECT_EQ(own.busy.load() & 1, 1u);  // the handler owns the release of its own packet
    EXPECT_EQ(own.engineAllocated, 0u);
    probe->RequestDestroy();
}

// Workers that block together: counts how many run at the same time.
class Gate : public CAsyncIO {
public:
    // A blocked call occupies its worker, so with enough packets queued, arrived stops rising at
    // the number of workers.
    void Hold(IoPacket* packet, uint64_t, bool) {
        arrived.fetch_add(1);
        {
            std::unique_lock<std::mutex> guard(lock);
            // The predicate covers a Release that came before the wait. The timeout keeps a failed
            // test from blocking a worker forever.
            open.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
        }
        delete packet;
        // Last, after the lock is released: once the count is zero the object may be deleted
        // on another worker.
        pendingCount.fetch_sub(1);
    }
    // The flag stays set, so a Hold that starts later passes straight through.
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        open.notify_all();
    }
    std::atomic<int> arrived{0};
    std::mutex lock;
    std::condition_variable open;
    bool released = false;
};

TEST_F(EngineTest, ExitPacketEndsExactlyOneWorkerAndOtherKeysAreIgnored) {
    test::CapturedOutput output(false);
    CNetwork::PostCompletion(CNetwork::kExitBytes, 2, nullptr);  // ignored
    CNetwork::PostCompletion(5, 0, nullptr);                     // unknown: reported
    {
        auto* gate = new Gate();
        gate->pendingCount.fetch_add(4);
        for (int i = 0; i < 4; ++i)
            CNetwork::PostPacket(gate, IoHandlerOf(&Gate::Hold), nullptr);
        // EXPECT rather than ASSERT, so that a failure still reaches Release and frees the blocked
        // workers.
        EXPECT_TRUE(WaitFor([&] { return gate->arrived.load() == 4; }));  // four workers
        gate->Release();
        gate->RequestDestroy();
    }
    // The first gate's deletion shows that its four handlers have let go before workers are
    // counted again.
    ASSERT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; }));
    CNetwork::PostCompletion(CNetwork::kExitBytes, 1, nullptr);
    auto* gate = new Gate();
    gate->pendingCount.fetch_add(4);
    for (int i = 0; i < 4; ++i)
        CNetwork::PostPacket(gate, IoHandlerOf(&Gate::Hold), nullptr);
    EXPECT_TRUE(WaitFor([&] { return gate->arrived.load() == 3; }));
    // A fourth arrival that must not happen cannot be waited for, so it is given time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(gate->arrived.load(), 3);  // one worker has ended
    gate->Release();
    // The fourth packet was still queued; one of the three freed workers takes it.
    ASSERT_TRUE(WaitFor([&] { return gate->arrived.load() == 4; }));
    gate->RequestDestroy();
    ASSERT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; }));
    std::string text = output.Take();
    EXPECT_EQ(text, std::string(CoreCatalog.GetMessage(CoreMsg::ERR_UNKNOWN_IO)) + "\n");
}

// ---- Deferred destruction ----------------------------------------------------------------

class Tracked : public CAsyncIO {
public:
    explicit Tracked(std::atomic<int>* deletions) : deletions_(deletions) {}
    ~Tracked() override { deletions_->fetch_add(1); }

private:
    // Owned by the test and written by the destructor, so it must outlive the object.
    std::atomic<int>* deletions_;
};

// Keeps the low 32 bits of the address without leading zeros, the form the trace is searched for:
// 0x7f0a0001beef gives "1beef".
std::string Hex(const void* object) {
    char text[32];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(object)));
    return text;
}

TEST_F(TracedEngineTest, DestroyTracesQueuedImminentDestroyedInOrder) {
    std::atomic<int> deletions{0};
    auto* object = new Tracked(&deletions);
    // Taken before the request, after which a worker may delete the object at any moment.
    std::string id = Hex(object);
    object->RequestDestroy();
    ASSERT_TRUE(WaitFor([&] { return deletions.load() == 1; }));
    // The counter rises in ~Tracked, before the base destructor runs, so seeing 1 does not yet
    // prove that the destruction has finished.
    std::string text = StopEngine();
    size_t queued = text.find(id + " destroy queued\n");
    size_t imminent = text.find(id + " destroy imminent\n");
    size_t destroyed = text.find(id + " destroyed\n");
    ASSERT_NE(queued, std::string::npos) << text;
    ASSERT_NE(imminent, std::string::npos) << text;
    ASSERT_NE(destroyed, std::string::npos) << text;
    EXPECT_LT(queued, imminent);
    EXPECT_LT(imminent, destroyed);
    EXPECT_NE(text.find("CNetwork closed correctly in 0 iterations"), std::string::npos);
}

TEST_F(TracedEngineTest, ConcurrentDoubleRequestDestroyDeletesOnce) {
    std::atomic<int> deletions{0};
    auto* object = new Tracked(&deletions);
    object->pendingCount.fetch_add(1);  // keeps it alive until both requests were made
    std::string id = Hex(object);
    std::thread a([&] { object->RequestDestroy(); });
    std::thread b([&] { object->RequestDestroy(); });
    a.join();
    b.join();
    EXPECT_EQ(object->destroyRequests.load(), 2);
    EXPECT_EQ(deletions.load(), 0);
    // From here on the object may vanish; only the counter and the saved id are used.
    object->pendingCount.fetch_sub(1);
    ASSERT_TRUE(WaitFor([&] { return deletions.load() == 1; }));
    std::string text = StopEngine();
    EXPECT_EQ(deletions.load(), 1);
    // The 2 is the number of requests; the object was deleted once.
    EXPECT_NE(text.find(id + " destroyed 2 times ..... pas bien !!! \n"), std::string::npos) << text;
}

// A pending count keeps the object alive; the destroy step does not hog the workers while it
// waits: other completions keep running.
TEST_F(EngineTest, DestroyWaitsForPendingOperationsWithoutStarvingOthers) {
    std::atomic<int> deletions{0};
    auto* object = new Tracked(&deletions);
    object->pendingCount.fetch_add(1);
    object->RequestDestroy();
    auto* probe = new Probe();
    probe->pendingCount.fetch_add(200);
    for (int i = 0; i < 200; ++i)
        CNetwork::PostPacket(probe, IoHandlerOf(&Probe::Handler), nullptr);
    EXPECT_TRUE(WaitFor([&] { return probe->pendingCount.load() == 0; }));
    // Still zero after 200 handlers ran, so the destroy step was waiting all along.
    EXPECT_EQ(deletions.load(), 0);
    object->pendingCount.fetch_sub(1);
    EXPECT_TRUE(WaitFor([&] { return deletions.load() == 1; }));
    probe->RequestDestroy();
}

// ---- Stop ------------------------------------------------------------------------------------

TEST_F(EngineTest, StopWithNothingAliveUsesNoIteration) {
    test::CapturedOutput output(false);
    CNetwork::Stop();
    EXPECT_EQ(CNetwork::LastStopIterations(), 0);
    EXPECT_EQ(output.Take(), "");
}

TEST_F(EngineTest, StopWithAnObjectThatNeverReleasesReportsAfterAllIterations) {
    std::atomic<int> stuckDeletions{0};
    auto* stuck = new Tracked(&stuckDeletions);
    stuck->pendingCount.fetch_add(1);
    stuck->RequestDestroy();
    // Stop will use up all its iterations here; a short step keeps that quick.
    CNetwork::SetStopWaitStep(std::chrono::milliseconds(1));
    test::CapturedOutput output(false);
    CNetwork::Stop();
    std::string text = output.Take();
    // The step is set on CNetwork itself and would otherwise carry over into later tests.
    CNetwork::SetStopWaitStep(std::chrono::milliseconds(100));
    EXPECT_EQ(CNetwork::LastStopIterations(), CNetwork::kStopIterations);
    EXPECT_EQ(text, std::string(CoreCatalog.GetMessage(CoreMsg::ERR_NOT_PROPER_NETWORK_SHUTDOWN)) + "\n");
    // The workers ended; the abandoned object is reclaimed by hand so the test leaves nothing.
    EXPECT_FALSE(CNetwork::IsRunning());
    // The count must be zero before the delete, or a debug build stops in the destructor.
    stuck->pendingCount.fetch_sub(1);
    delete stuck;
}

TEST(EngineInit, InitOpenSSLSucceeds) { EXPECT_EQ(CNetwork::InitOpenSSL(), 0); }

// ---- The lifetime toolkit ----

TEST(PendingOperationTest, BeginGivesTheCountBackUnlessHandedOverAndAdoptReleasesIt) {
    CCmdCounter counter;
    {
        // Models an operation that failed to start: leaving the scope without HandOver gives the
        // count back.
        auto refusedStart = PendingOperation::Begin(counter);
        EXPECT_EQ(counter.pendingCount.load(), 1);
    }
    EXPECT_EQ(counter.pendingCount.load(), 0);
    PendingOperation::Begin(counter).HandOver();  // in flight: its completion releases it
    EXPECT_EQ(counter.pendingCount.load(), 1);
    {
        // Adopt takes over the count already held instead of adding one, so it stays at 1 until
        // the scope ends.
        auto completing = PendingOperation::Adopt(counter);
        EXPECT_EQ(counter.pendingCount.load(), 1);  // held until the handler returns
    }
    EXPECT_EQ(counter.pendingCount.load(), 0);
    counter.AddPending();
    PendingOperation::Adopt(counter).HandOver();  // passed on to the operation started again
    EXPECT_EQ(counter.pendingCount.load(), 1);
    counter.ReleasePending();
    EXPECT_EQ(counter.pendingCount.load(), 0);
}

#ifndef NDEBUG
// Debug builds (the sanitizer builds among them) stop at a broken lifetime invariant.
TEST(LifetimeInvariantDeathTest, DebugBuildsStopAtABrokenInvariant) {
    // This style runs the death statement in a freshly executed process, which suits a binary that
    // has started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CCmdCounter counter;
    EXPECT_DEATH(counter.ReleasePending(), "never taken");
    std::atomic<int> deletions{0};
    // The statement runs in a child process, so the parent's counter stays untouched.
    EXPECT_DEATH(
        {
            auto* object = new Tracked(&deletions);
            object->pendingCount.store(1);
            delete object;
        },
        "destroyed while operations refer to it");
    // Without workers the first post stays queued: the second finds the packet in flight.
    ASSERT_FALSE(CNetwork::IsRunning());
    // The null target and handler are never used, since no worker takes the packet.
    EXPECT_DEATH(
        {
            IoPacket packet;
            CNetwork::PostPacket(nullptr, nullptr, &packet);
            CNetwork::PostPacket(nullptr, nullptr, &packet);
        },
        "while still in flight");
}
#endif

}  // namespace
}  // namespace marlox
