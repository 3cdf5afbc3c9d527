#pragma once
// SignInThrottle: slows password guessing from one client address. Every client may fail to
// sign in a few times; from the fifth failure without a quiet minute in between (counted from
// the end of the last wait), the client
// must wait before its next sign-in is even looked at: 1 second, then 2, 4, ... up to a minute,
// doubling with each further failure. While it waits, its requests with credentials are
// answered "429 Too Many Requests" with Retry-After, without checking the password, so waiting
// cannot be skipped by guessing on and a guess made meanwhile tells nothing.
//
// What it does not do: it never keys on the user name (nobody can lock an account out from
// elsewhere, and other clients' sign-ins are never slowed); a correct sign-in does not clear
// the count (an attacker with an account of his own cannot reset it between guesses); the same
// wrong credentials sent again (a browser repeating an outdated password with every request)
// count once. Clients behind one address (a NAT) share their count.
//
// Memory: at most kMaxClients records (about 100 bytes each); when the table is full, records
// whose client has been quiet for a minute go first, then the one that failed longest ago among
// those not waiting, then the waiting one whose wait ends first. Thread-safe (one mutex); a lookup while nobody waits
// takes no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace marlox {

class SignInThrottle {
public:
    static constexpr int kFreeFailures = 4;    // the fifth failure starts the waiting
    static constexpr int64_t kQuietTime = 60;  // seconds without failure that clear the count
    static constexpr int64_t kFirstDelay = 1;  // seconds
    static constexpr int64_t kMaxDelay = 60;   // seconds
    static constexpr size_t kMaxClients = 16384;

    explicit SignInThrottle(size_t maxClients = kMaxClients) : maxClients_(maxClients) {}

    // Seconds the client must still wait before a sign-in of it is looked at; 0 when none.
    int64_t RetryAfter(std::string_view client, int64_t now);
    // A failed sign-in of the client; credentials is a digest of the name and password tried.
    void Failed(std::string_view client, uint64_t credentials, int64_t now);

    size_t ClientCount();

    // The one throttle of the process, shared by every connection.
    static SignInThrottle& Instance();

private:
    struct Record {
        int64_t lastFailure = 0;
        int64_t waitUntil = 0;
        uint64_t lastCredentials = 0;
        int failures = 0;
    };
    void MakeRoom(int64_t now);

    const size_t maxClients_;
    std::mutex lock_;
    std::unordered_map<std::string, Record> clients_;
    // The latest end of any wait handed out: before it, lookups must take the lock.
    std::atomic<int64_t> lastWaitEnd_{0};
};

}  // namespace marlox
