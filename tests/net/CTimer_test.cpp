/*
 * Runs timers against real time and checks that they tick off the network workers, stop and start
 * again. One test timer counts its ticks, the other stops itself from inside a tick. Atomics carry
 * the results to the test thread, which polls them with WaitFor.
 */
#include "net/CTimer.h"

#include <atomic>
#include <thread>

#include "net/CNetwork.h"
#include "tests/net/NetTestSupport.h"

namespace marlox {
namespace {

using test::WaitFor;

class Counting : public CTimer {
public:
    Counting() : CTimer(std::chrono::milliseconds(10)) {}
    // Stopping here keeps a tick from using the atomics after they are destroyed, which happens
    // before the base destructor runs.
    ~Counting() override { Stop(); }
    void OnTimer() override {
        inTick = true;
        offWorker = offWorker && !CNetwork::OnWorkerThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs.load()));
        ticks.fetch_add(1);
        inTick = false;
    }
    std::atomic<int> ticks{0};
    std::atomic<int> tickMs{0};
    std::atomic<bool> inTick{false};
    std::atomic<bool> offWorker{true};
};

TEST(CTimer, TicksUntilStopAndStopWaitsForATickInProgress) {
    Counting timer;
    timer.Start();
    EXPECT_TRUE(WaitFor([&] { return timer.ticks.load() >= 3; }));
    EXPECT_TRUE(timer.offWorker.load());
    // A 100 ms tick gives the 1 ms polling time to see inTick and call Stop midway.
    timer.tickMs = 100;
    ASSERT_TRUE(WaitFor([&] { return timer.inTick.load(); }));
    timer.Stop();
    EXPECT_FALSE(timer.inTick.load());  // the tick in progress finished before Stop returned
    int ticks = timer.ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(timer.ticks.load(), ticks);
    EXPECT_FALSE(timer.IsRunning());
    timer.Stop();   // twice: harmless
    timer.Start();  // and again
    EXPECT_TRUE(WaitFor([&] { return timer.ticks.load() > ticks; }));
}

class SelfStopping : public CTimer {
public:
    SelfStopping() : CTimer(std::chrono::milliseconds(5)) {}
    ~SelfStopping() override { Stop(); }
    void OnTimer() override {
        // Waiting here for the tick in progress would wait for itself; stopped turns true only
        // after Stop returns.
        Stop();
        stopped = true;
    }
    std::atomic<bool> stopped{false};
};

TEST(CTimer, StopFromItsOwnTickDoesNotDeadlock) {
    SelfStopping timer;
    timer.Start();
    ASSERT_TRUE(WaitFor([&] { return timer.stopped.load(); }));
    EXPECT_FALSE(timer.IsRunning());
}

}  // namespace
}  // namespace marlox
