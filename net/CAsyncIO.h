#pragma once
// CCmdCounter and CAsyncIO: the base of every object that asynchronous operations refer to.
// Such an object is never deleted directly while the engine runs: RequestDestroy (any
// thread, any number of times) queues a destroy step, which deletes the object on a worker
// once pendingCount is 0 and ReadyForDelete agrees. Whoever starts an operation counts it in
// pendingCount first (PendingOperation::Begin) and the count is released exactly once, as the
// very last thing done with the object, after the operation's handler has returned
// (PendingOperation::Adopt in the handler).
//
// Debug builds assert the invariants: a count is never released that was not taken, and an
// object is destroyed with nothing pending.

#include <atomic>
#include <cassert>
#include <cstdint>

#include "net/CNetwork.h"

namespace marlox {

// Constructed and not yet destroyed CAsyncIO objects.
extern std::atomic<int32_t> liveObjects;

class CCmdCounter {
public:
    // Operations started and whose completion handler has not finished yet.
    std::atomic<int32_t> pendingCount{0};

    // The raw steps, for a count held by something other than one operation (a listener's
    // list entry). Operations use PendingOperation.
    void AddPending() { pendingCount.fetch_add(1); }
    // Once the count is released the object may be deleted on another worker: nothing may
    // touch it afterwards.
    void ReleasePending() {
        [[maybe_unused]] const int32_t before = pendingCount.fetch_sub(1);
        assert(before > 0 && "a pending count released that was never taken");
    }
};

// The count of one operation of owner, released by the destructor unless handed over.
// Begin, before an operation starts: when the start fails, the count goes back as the guard
// leaves its scope; when it succeeds, HandOver passes it to the operation in flight.
// Adopt, first thing in a completion handler: it takes over the count of the operation that
// completes and releases it when the handler returns, after everything else the handler did
// with the object; HandOver passes it on instead to an operation the handler started again on
// the same count (a re-armed accept). Costs what the bare atomic steps cost.
class PendingOperation {
public:
    [[nodiscard]] static PendingOperation Begin(CCmdCounter& owner) {
        owner.AddPending();
        return PendingOperation(owner);
    }
    [[nodiscard]] static PendingOperation Adopt(CCmdCounter& owner) { return PendingOperation(owner); }
    ~PendingOperation() {
        if (owner_)
            owner_->ReleasePending();
    }
    PendingOperation(const PendingOperation&) = delete;
    PendingOperation& operator=(const PendingOperation&) = delete;

    // The count now belongs to an operation in flight, whose completion releases it.
    void HandOver() { owner_ = nullptr; }

private:
    explicit PendingOperation(CCmdCounter& owner) : owner_(&owner) {}
    CCmdCounter* owner_;
};

class CAsyncIO : public CCmdCounter {
public:
    CAsyncIO();
    // Traces "%x destroyed" and decrements liveObjects. Public so that the engine can delete
    // through the base; nobody else deletes a CAsyncIO while the engine runs.
    virtual ~CAsyncIO();
    CAsyncIO(const CAsyncIO&) = delete;
    CAsyncIO& operator=(const CAsyncIO&) = delete;

    // Traces "%x destroy queued"; the first call posts the destroy step, later calls only
    // trace "%x destroyed %d times ..... pas bien !!! ". The object may be gone on return.
    virtual void RequestDestroy();

    // Asked by the destroy step once nothing is pending, on a worker: true when the object may
    // be deleted now, false to be asked again later. A connection made by a listener overrides
    // it with CNetConnection::UnlistForDelete, so that it leaves its listener's list first. The
    // base answers true.
    virtual bool ReadyForDelete() { return true; }

    // RequestDestroy calls so far; only grows.
    std::atomic<int32_t> destroyRequests{0};

    // The trace form of the object's address.
    unsigned TraceId() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

protected:
    // The destroy step: re-posts itself while operations are pending or ReadyForDelete says
    // no, else traces "%x destroy imminent", deletes the object and frees its packet.
    void DestroyStep(IoPacket* packet, uint64_t bytes, bool failed);

private:
    friend class CBlockingPool;
    // The packet handler of the pool's jobs (CBlockingPool.h), run as a member of the job's
    // owner: trace, free the job, user handler on the target, release the owner's count (last).
    void BlockingJobCompleted(IoPacket* packet, uint64_t bytes, bool failed);
};

}  // namespace marlox
