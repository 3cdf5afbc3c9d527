#pragma once
// CTimer: a periodic timer that calls OnTimer on a thread of its own (never on a worker),
// the first time one period after Start, then once per period. Stop waits for a tick in
// progress, so after Stop returns no OnTimer of this timer runs. A tick that lasts longer
// than the period delays the next one. CNetTimer ticks every listener once a second.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace marlox {

class CTimer {
public:
    explicit CTimer(std::chrono::milliseconds period = std::chrono::milliseconds(1000));
    virtual ~CTimer();  // Stop
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    virtual void OnTimer() {}

    // Starts ticking (a running timer is stopped first).
    void Start();
    // Stops ticking; waits for a tick in progress unless called from OnTimer itself. Harmless
    // when not running.
    void Stop();
    bool IsRunning();

private:
    void Run();

    std::chrono::milliseconds period_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::thread thread_;
    bool stop_ = false;
};

class CNetTimer : public CTimer {
public:
    // CloseTimedOut, then OnTimer, of every listener in `listeners`, in list order.
    void OnTimer() override;
};

// The engine timer, started by StartListeners and stopped by StopListeners.
extern CNetTimer netTimer;

}  // namespace marlox
