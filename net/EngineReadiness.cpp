// Readiness: a worker's epoll event continues the operations waiting on the slot it names, and
// listening sockets starved of descriptors are armed again (CNetwork.h has the design).

#include <sys/epoll.h>

#include <mutex>
#include <vector>

#include "net/EngineState.h"

namespace marlox::engine {
namespace {

// Continues the packets waiting on one side of slot after an edge, in order, until one has to
// wait again, then runs the completions of those that finished, outside the side's lock. write
// names the write side (sends, file sends), else the read side (receives, the accept); hangUp
// (read side) marks the peer gone, so that reads stay ready for the end of stream.
void OnReady(IoSlot& slot, uint32_t generation, bool write, bool hangUp) {
    const Side side = SideOf(slot, write);
    IoPacket* doneHead = nullptr;
    IoPacket* doneTail = nullptr;
    {
        std::lock_guard<std::mutex> guard(side.lock);
        if (slot.generation != generation || slot.fd < 0)
            return;
        side.ready = true;
        if (hangUp)
            slot.peerGone = true;
        while (IoPacket* packet = side.head) {
            if (PerformOn(slot, packet, write) == PERFORM_WAIT)
                break;
            side.head = packet->next;
            if (!side.head)
                side.tail = nullptr;
            Append(doneHead, doneTail, packet);
        }
    }
    RunCompletions(doneHead);
}

}  // namespace

void Dispatch(const epoll_event& event) {
    uint64_t handle = event.data.u64;
    if (handle == kWakeKey)
        return;  // edge-triggered: nothing to read back
    IoSlot* slot = SlotOf(handle);
    if (!slot)
        return;
    uint32_t generation = GenerationOf(handle);
    uint32_t events = event.events;
    const uint32_t hangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
    if (events & (EPOLLIN | hangUp))
        OnReady(*slot, generation, false, (events & hangUp) != 0);
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        OnReady(*slot, generation, true, false);
}

// Arms the starved listening sockets again once kStarvedRetry has passed: one whose backlog
// still waits reports at once and its accept runs again.
void RetryStarved() {
    std::vector<uint64_t> handles;
    {
        std::lock_guard<std::mutex> guard(g_engine.starvedLock);
        if (g_engine.starved.empty() || std::chrono::steady_clock::now() < g_engine.starvedRetry)
            return;
        handles.swap(g_engine.starved);
        g_engine.anyStarved.store(false);
    }
    for (uint64_t handle : handles) {
        IoSlot* slot = SlotOf(handle);
        if (!slot)
            continue;
        std::lock_guard<std::mutex> guard(slot->readLock);
        if (slot->generation == GenerationOf(handle) && slot->fd >= 0 && !slot->readReady)
            ArmListener(*slot);
    }
}

}  // namespace marlox::engine
