#pragma once
// The fixture of every test that runs the engine: it starts the engine and checks at the end
// that no asynchronous object and no descriptor is left. Also bounded waits, the count of open
// descriptors, and standard output captured with the trace switched on or off.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CAsyncIO.h"
#include "net/CNetwork.h"
#include "tests/support/TestSupport.h"

namespace marlox::test {

inline int CountOpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

// Polls condition every millisecond up to limit; true when it became true.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Starts the engine before each test; after it, every asynchronous object must be gone and
// no descriptor left open. A fixture that needs more calls EngineTest::SetUp first and
// EngineTest::TearDown last.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitCatalogs(); }
    void SetUp() override {
        descriptorsBefore_ = CountOpenDescriptors();
        liveBefore_ = liveObjects.load();
        BeforeStart();
        ASSERT_EQ(CNetwork::Start(), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; }))
            << "objects still alive: " << liveObjects.load();
        CNetwork::Stop();
        EXPECT_EQ(liveObjects.load(), liveBefore_);
        EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore_);
    }
    virtual void BeforeStart() {}
    int descriptorsBefore_ = 0;
    int liveBefore_ = 0;
};

// Sets the trace switch and captures standard output for the life of the object (or until
// Take, which also restores the switch).
class CapturedOutput {
public:
    // The switch is written only when it changes: workers read it while the engine runs, and
    // a write of the same value would still race with them.
    explicit CapturedOutput(bool trace) : savedTrace_(g_traceEnabled) { SetTrace(trace); }
    std::string Take() {
        SetTrace(savedTrace_);
        return capture_.Take();
    }
    ~CapturedOutput() { SetTrace(savedTrace_); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

private:
    static void SetTrace(bool on) {
        if (g_traceEnabled != on)
            g_traceEnabled = on;
    }
    bool savedTrace_;
    CaptureStdout capture_;
};

// The engine started with tracing on and standard output captured; the test stops the engine
// itself (StopEngine) before it reads the output.
class TracedEngineTest : public EngineTest {
protected:
    void BeforeStart() override { capture_ = std::make_unique<CapturedOutput>(true); }
    std::string StopEngine() {
        EXPECT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; }));
        CNetwork::Stop();
        return capture_->Take();
    }
    std::unique_ptr<CapturedOutput> capture_;
};

}  // namespace marlox::test
