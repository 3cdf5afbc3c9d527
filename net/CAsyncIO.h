#pragma once
// CCmdCounter and CAsyncIO: the base of every object that asynchronous operations refer to.
// Such an object is never deleted directly while the engine runs: RequestDestroy (any
// thread, any number of times) queues a destroy step, which deletes the object on a worker
// once pendingCount is 0. Whoever starts an operation increments pendingCount first and
// decrements it exactly once, as the very last thing done with the object, after the
// operation's handler has returned.

#include <atomic>
#include <cstdint>

#include "net/CNetwork.h"

namespace marlox {

// Constructed and not yet destroyed CAsyncIO objects.
extern std::atomic<int32_t> liveObjects;

class CCmdCounter {
public:
    // Operations started and whose completion handler has not finished yet.
    std::atomic<int32_t> pendingCount{0};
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

    // RequestDestroy calls so far; only grows.
    std::atomic<int32_t> destroyRequests{0};

    // The trace form of the object's address.
    unsigned TraceId() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

protected:
    // The destroy step: re-posts itself while operations are pending, else traces
    // "%x destroy imminent", deletes the object and frees its packet.
    void DestroyStep(IoPacket* packet, uint64_t bytes, bool failed);
};

}  // namespace marlox
