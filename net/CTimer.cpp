/*
 * Runs a periodic callback on a dedicated thread and uses it to tick the network listeners. Start,
 * Stop and Run share stop_ under lock_, which Run gives up while it waits and during OnTimer, so a
 * tick may itself call Stop.
 */
#include "net/CTimer.h"

#include "net/CListen.h"

namespace marlox {

CNetTimer netTimer;

CTimer::CTimer(std::chrono::milliseconds period) : period_(period) {}

CTimer::~CTimer() { Stop(); }

void CTimer::Start() {
    Stop();
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = false;
    thread_ = std::thread(&CTimer::Run, this);
}

void CTimer::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!thread_.joinable())
            return;
        stop_ = true;
        // Moved out under the lock so that one caller alone joins it; the join runs unlocked
        // because Run needs lock_ to finish.
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();  // stopped from its own tick: it ends when the tick returns
    else
        thread.join();  // waits for a tick in progress
}

bool CTimer::IsRunning() {
    std::lock_guard<std::mutex> guard(lock_);
    return thread_.joinable();
}

void CTimer::Run() {
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        if (wake_.wait_until(guard, next, [this] { return stop_; }))
            return;
        guard.unlock();
        OnTimer();
        guard.lock();
        // Counted from the due time, so ticks do not drift: with a 1000 ms period, a tick due at
        // 5000 that takes 300 ms is followed at 6000.
        next += period_;
        auto now = std::chrono::steady_clock::now();
        if (next < now)
            next = now + period_;  // a long tick: no burst of catch-up ticks
    }
}

void CNetTimer::OnTimer() {
    const int64_t now = CNetwork::CoarseMilliseconds();
    for (CNetListener* listener : listeners) {
        listener->CloseTimedOut(now);
        listener->OnTimer();
    }
}

}  // namespace marlox
