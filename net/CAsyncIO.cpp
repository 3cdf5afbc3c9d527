#include "net/CAsyncIO.h"

#include <sched.h>

#include "messages/Report.h"

namespace marlox {

CAsyncIO::CAsyncIO() { liveObjects.fetch_add(1); }

CAsyncIO::~CAsyncIO() {
    assert(pendingCount.load() == 0 && "an asynchronous object destroyed while operations refer to it");
    MX_TRACE("%x destroyed\n", TraceId());
    liveObjects.fetch_sub(1);
}

void CAsyncIO::RequestDestroy() {
    MX_TRACE("%x destroy queued\n", TraceId());
    int32_t n = destroyRequests.fetch_add(1) + 1;
    if (n > 1) {
        MX_TRACE("%x destroyed %d times ..... pas bien !!! \n", TraceId(), n);
        return;
    }
    // On a worker the step runs right after the current handler, which usually holds the last
    // pending count and releases it on return; a step that finds a count re-posts itself below.
    CNetwork::PostLocalPacket(this, IoHandlerOf(&CAsyncIO::DestroyStep), nullptr);
}

void CAsyncIO::DestroyStep(IoPacket* packet, uint64_t, bool) {
    assert(destroyRequests.load() > 0);
    // A connection leaves its listener's list before it is deleted, so that the listener
    // never calls into an object under destruction; one that its listener has not listed yet
    // waits like a pending operation.
    if (pendingCount.load() != 0 || !ReadyForDelete()) {
        // Back to the end of the shared queue: everything queued meanwhile runs first. The
        // yield keeps a step that finds nothing else to do from taking a whole core.
        sched_yield();
        CNetwork::PostPacket(this, IoHandlerOf(&CAsyncIO::DestroyStep), packet);
        return;
    }
    MX_TRACE("%x destroy imminent\n", TraceId());
    delete this;
    delete packet;
}

}  // namespace marlox
