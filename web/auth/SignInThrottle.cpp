/*
 * Keeps one record per client string and turns its failures into a wait. Failed creates or updates
 * the record, RetryAfter reads it, and MakeRoom evicts when the table is full. The map and its
 * records are touched only under lock_. Times are whole seconds supplied by the caller.
 */
#include "web/auth/SignInThrottle.h"

#include <algorithm>

namespace marlox {

int64_t SignInThrottle::RetryAfter(std::string_view client, int64_t now) {
    // The atomic holds the latest wait end of any client, so once it has passed no lookup can find
    // a wait.
    if (now >= lastWaitEnd_.load(std::memory_order_relaxed))
        return 0;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = clients_.find(std::string(client));
    if (found == clients_.end() || found->second.waitUntil <= now)
        return 0;
    return found->second.waitUntil - now;
}

void SignInThrottle::Failed(std::string_view client, uint64_t credentials, int64_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = clients_.find(std::string(client));
    if (found == clients_.end()) {
        if (clients_.size() >= maxClients_)
            MakeRoom(now);
        found = clients_.emplace(std::string(client), Record{}).first;
    }
    Record& record = found->second;
    // A quiet minute counts from the end of the last wait, which is not quiet by choice.
    if (record.failures > 0 && now - std::max(record.lastFailure, record.waitUntil) >= kQuietTime)
        record.failures = 0;
    // A repeat returns before lastFailure moves, so it neither lengthens the wait nor postpones
    // the quiet minute.
    if (record.failures > 0 && credentials == record.lastCredentials)
        return;
    record.lastCredentials = credentials;
    record.lastFailure = now;
    ++record.failures;
    if (record.failures <= kFreeFailures)
        return;
    // The fifth failure gives 0 doublings and 1 second, the seventh 2 and 4 seconds. From the
    // eleventh, 6 doublings give 64, cut to 60; the cap also keeps the shift small however high
    // the count.
    const int doublings = std::min(record.failures - kFreeFailures - 1, 6);
    const int64_t delay = std::min(kFirstDelay << doublings, kMaxDelay);
    record.waitUntil = now + delay;
    int64_t latest = lastWaitEnd_.load(std::memory_order_relaxed);
    // Raises the mark only; a failed exchange reloads latest.
    while (latest < record.waitUntil &&
           !lastWaitEnd_.compare_exchange_weak(latest, record.waitUntil, std::memory_order_relaxed)) {
    }
}

// The caller holds lock_.
void SignInThrottle::MakeRoom(int64_t now) {
    std::erase_if(clients_, [now](const auto& entry) {
        const Record& record = entry.second;
        return now - std::max(record.lastFailure, record.waitUntil) >= kQuietTime;
    });
    if (clients_.size() < maxClients_)
        return;
    // A client that is waiting goes last, and of those the one whose wait ends first.
    const auto weaker = [now](const auto& a, const auto& b) {
        const bool aWaits = a.second.waitUntil > now;
        const bool bWaits = b.second.waitUntil > now;
        if (aWaits != bWaits)
            return !aWaits;
        return aWaits ? a.second.waitUntil < b.second.waitUntil : a.second.lastFailure < b.second.lastFailure;
    };
    clients_.erase(std::min_element(clients_.begin(), clients_.end(), weaker));
}

size_t SignInThrottle::ClientCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return clients_.size();
}

SignInThrottle& SignInThrottle::Instance() {
    static SignInThrottle throttle;
    return throttle;
}

}  // namespace marlox
