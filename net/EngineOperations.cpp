// Carrying out operations, with the side's lock held: receives and accepts, sends, file sends
// (the small-file send among them), advancing the buffers of a partial send, and registering a
// socket with epoll when an operation first has to wait (CNetwork.h has the design).

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "net/EngineState.h"

namespace marlox::engine {
namespace {

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A receive or send call of packet's operation failed with error (EINTR excepted). Would block:
// the socket is drained (read) or full (write) and the side waits for its next edge, the
// socket registered with epoll first when this is its first wait (or its first full send
// buffer). Any other error ends the operation.
Perform CallFailed(IoSlot& slot, IoPacket* packet, int error, bool write) {
    if (!WouldBlock(error))
        return Fail(packet, error);
    SideOf(slot, write).ready = false;
    return WatchSlot(slot, write) ? PERFORM_WAIT : Fail(packet, errno);
}

// Moves the buffers of a send past the n bytes that went out.
void Advance(IoOverlapped& ov, size_t n) {
    while (n > 0 && ov.iovCount > 0) {
        if (n >= ov.iov[0].iov_len) {
            n -= ov.iov[0].iov_len;
            ++ov.iov;
            --ov.iovCount;
        } else {
            ov.iov[0].iov_base = static_cast<char*>(ov.iov[0].iov_base) + n;
            ov.iov[0].iov_len -= n;
            n = 0;
        }
    }
    DropEmptyBuffers(ov);
}

// A file send whose file part is this small goes out as one sendmsg(2) of the head and the
// file's bytes, read into the worker's own buffer: cheaper than sendmsg + sendfile(2) for a
// small file, and one push instead of two. The buffer is free again once sendmsg returns
// (the bytes are copied into the socket); whatever did not fit is left to the usual path.
constexpr size_t kSmallFileSend = 16384;
// Bytes asked of one sendfile(2) call. In 2 MiB calls one 1 GiB download to a client on the same
// machine went from about 2 000 to 2 500 MB/s, with a fifth less CPU, where calls of the whole
// file rarely returned before 16 MB. The likely cause: the kernel sends every piece of a call
// but its last as "more to come", and a call of the whole file never reaches its last piece,
// so what it queued last waits unpushed while the socket is full.
constexpr uint64_t kSendFileCall = 2097152;
// Bytes asked of one call while two long file sends or more take turns (they give way after
// every call, PerformWrite). Eight 100 MiB downloads at once, against 2 MiB turns (seven
// interleaved repetitions each): 1 MiB turns took 0.79 x the CPU a GB at 1.21 x the rate,
// 512 KiB turns 0.74 x at 1.24 x. Against 512 KiB, 256 KiB took 0.98 x the CPU and 128 KiB
// 1.05 x; longer turns than 2 MiB cost more (4 MiB 1.07 x, 8 MiB 1.21 x).
constexpr uint64_t kSharedSendFileCall = 524288;
thread_local char t_smallFile[kSmallFileSend];

// TCP_CORK on or off; false when the socket refused it (not TCP).
bool SetCork(int fd, bool on) {
    const int value = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value)) == 0;
}

Perform SendSmallFile(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    const auto size = static_cast<size_t>(ov.fileEnd - ov.fileOffset);
    iovec vector[8];  // heads have a few buffers; longer ones take the usual path
    if (ov.iovCount + 1 > static_cast<int>(std::size(vector)))
        return PERFORM_WAIT;
    ssize_t got;
    do {
        got = ::pread(ov.fileDescriptor, t_smallFile, size, static_cast<off_t>(ov.fileOffset));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(size))
        return PERFORM_WAIT;  // the usual path meets the shorter file (or the error) itself
    std::copy(ov.iov, ov.iov + ov.iovCount, vector);
    vector[ov.iovCount] = {t_smallFile, size};
    msghdr message{};
    message.msg_iov = vector;
    message.msg_iovlen = static_cast<size_t>(ov.iovCount) + 1;
    ssize_t n;
    do {
        n = ::sendmsg(slot.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return CallFailed(slot, packet, errno, true);
    slot.writeSince = CNetwork::CoarseMilliseconds();
    ov.transferred += static_cast<uint64_t>(n);
    size_t head = 0;
    for (int i = 0; i < ov.iovCount; ++i)
        head += ov.iov[i].iov_len;
    const auto sent = static_cast<size_t>(n);
    Advance(ov, std::min(sent, head));
    if (sent > head)
        ov.fileOffset += sent - head;
    if (ov.iovCount == 0 && ov.fileOffset == ov.fileEnd) {
        packet->failed = false;
        return PERFORM_DONE;
    }
    return PERFORM_WAIT;
}

}  // namespace

void MarkCorked(IoSlot& slot, bool corked) {
    slot.corked = corked;
    g_engine.corkedSends.fetch_add(corked ? 1 : -1, std::memory_order_relaxed);
}

void DropEmptyBuffers(IoOverlapped& ov) {
    while (ov.iovCount > 0 && ov.iov[0].iov_len == 0) {
        ++ov.iov;
        --ov.iovCount;
    }
}

Perform Fail(IoPacket* packet, int error) {
    packet->failed = true;
    packet->ov.error = error;
    return PERFORM_DONE;
}

// Makes epoll watch the slot (with EPOLLOUT too when write is set). A connected socket is
// registered only when one of its operations first has to wait: a connection whose request is
// already there when it is accepted, and whose answer fits its send buffer, never costs an
// epoll_ctl nor wakes a second worker. Registering reports a socket that became ready in the
// meantime at once, so no edge is lost. With again, the write side is watched anew even when it
// is watched already: a modification has epoll look at the socket at once and queue its event
// when it is writable (a send that gives way). False (errno set) when epoll refuses the
// descriptor.
bool WatchSlot(IoSlot& slot, bool write, bool again) {
    std::lock_guard<std::mutex> guard(slot.registerLock);
    if (!again && slot.registered && (slot.writeArmed || !write))
        return true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (write || slot.writeArmed ? EPOLLOUT : 0u);
    event.data.u64 = MakeHandle(slot);
    if (::epoll_ctl(g_engine.epollFd.Get(), slot.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, slot.fd, &event) != 0)
        return false;
    slot.registered = true;
    slot.writeArmed = slot.writeArmed || write;
    return true;
}

// A listening socket is armed for one event at a time (EPOLLONESHOT), again each time an
// accept finds its backlog empty: while a worker accepts connection after connection, new
// arrivals do not wake the other workers only to find the accept busy. Read lock held.
bool ArmListener(IoSlot& slot) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET | EPOLLONESHOT;
    event.data.u64 = MakeHandle(slot);
    return ::epoll_ctl(g_engine.epollFd.Get(), EPOLL_CTL_MOD, slot.fd, &event) == 0;
}

Perform PerformRead(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    if (ov.op == IoOverlapped::OP_ACCEPT) {
        for (;;) {
            socklen_t length = static_cast<socklen_t>(ov.length);
            int fd = ::accept4(slot.fd, static_cast<sockaddr*>(ov.buffer), ov.buffer ? &length : nullptr,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                ov.acceptedSocket = fd;
                packet->failed = false;
                // The next accept waits for the listener's event, which goes to whichever
                // worker polls, instead of this one accepting every connection in turn (or
                // handing each to a worker woken for it: a context switch per connection).
                // Side by side, new connection per request: 46-49 us of CPU a request instead
                // of 58, at the same rate.
                slot.readReady = false;
                return PERFORM_DONE;
            }
            int error = errno;
            if (error == EINTR)
                continue;
            // The backlog is empty: the socket is armed for its next connection.
            if (WouldBlock(error)) {
                slot.readReady = false;
                return ArmListener(slot) ? PERFORM_WAIT : Fail(packet, errno);
            }
            // Out of descriptors or memory: the connection stays in the backlog and the accept
            // is retried a little later rather than spinning through the queue.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                slot.readReady = false;
                std::lock_guard<std::mutex> guard(g_engine.starvedLock);
                if (g_engine.starved.empty())
                    g_engine.starvedRetry = std::chrono::steady_clock::now() + kStarvedRetry;
                g_engine.starved.push_back(MakeHandle(slot));
                g_engine.anyStarved.store(true);
                return PERFORM_WAIT;
            }
            return Fail(packet, error);
        }
    }
    if (ov.op == IoOverlapped::OP_READABLE) {
        // The side is ready: the caller's own read finds the data, the end of the stream, or
        // nothing, which makes the side wait for its next edge (ReadSlot).
        ov.transferred = 0;
        packet->failed = false;
        return PERFORM_DONE;
    }
    const ssize_t n = ReadSlot(slot, ov.buffer, ov.length);
    if (n >= 0) {
        ov.transferred = static_cast<uint64_t>(n);
        packet->failed = false;
        return PERFORM_DONE;
    }
    const int error = errno;
    return WouldBlock(error) ? (WatchSlot(slot, false) ? PERFORM_WAIT : Fail(packet, errno)) : Fail(packet, error);
}

ssize_t ReadSlot(IoSlot& slot, void* buffer, size_t length) {
    for (;;) {
        const ssize_t n = ::recv(slot.fd, buffer, length, MSG_DONTWAIT);
        if (n >= 0) {
            slot.readSince = CNetwork::CoarseMilliseconds();
            if (n == 0)
                slot.peerGone = true;
            // A short read drained the socket: the next read waits for a new edge (StartRead
            // registers the socket then). An end of stream or error that arrived before this
            // read raised its edge already, so peerGone keeps the side ready for it.
            else if (static_cast<size_t>(n) < length && !slot.peerGone)
                slot.readReady = false;
            return n;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (WouldBlock(error))
            slot.readReady = false;
        else
            slot.peerGone = true;
        errno = error;
        return -1;
    }
}

Perform PerformWrite(IoSlot& slot, IoPacket* packet) {
    IoOverlapped& ov = packet->ov;
    const bool fileSend = ov.op == IoOverlapped::OP_SENDFILE;
    // The small-file send finishes, fails, or finds the socket full (side no longer ready);
    // otherwise (a partial send, a short read) the usual path below goes on.
    if (fileSend && ov.fileOffset < ov.fileEnd && ov.fileEnd - ov.fileOffset <= kSmallFileSend) {
        const Perform result = SendSmallFile(slot, packet);
        if (result == PERFORM_DONE || !slot.writeReady)
            return result;
    }
    while (ov.iovCount > 0) {
        msghdr message{};
        message.msg_iov = ov.iov;
        message.msg_iovlen = static_cast<size_t>(std::min(ov.iovCount, IOV_MAX));
        int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
        // The head of a file send is held back so that it leaves in one segment with the
        // file's first bytes; the last sendfile(2) call pushes everything out.
        if (fileSend && ov.fileOffset < ov.fileEnd)
            flags |= MSG_MORE;
        ssize_t n = ::sendmsg(slot.fd, &message, flags);
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            return CallFailed(slot, packet, error, true);
        }
        slot.writeSince = CNetwork::CoarseMilliseconds();
        ov.transferred += static_cast<uint64_t>(n);
        Advance(ov, static_cast<size_t>(n));
    }
    if (fileSend) {
        // A file longer than one call goes out corked: the last piece of each call is otherwise
        // pushed at once, a short segment every 2 MiB on this TCP_NODELAY socket. Corked, one
        // 1 GiB download to a client on this machine went about 9 % faster; a file sent in
        // one call gains nothing and is spared the two system calls. Uncorking at the end pushes
        // the rest, so the next answer on the connection is never held back.
        if (!slot.corked && ov.fileEnd - ov.fileOffset > kSendFileCall && SetCork(slot.fd, true))
            MarkCorked(slot, true);
        while (ov.fileOffset < ov.fileEnd) {
            off_t offset = static_cast<off_t>(ov.fileOffset);
            // Another long file send is on (another corked socket): this one takes turns with it.
            const bool shared = g_engine.corkedSends.load(std::memory_order_relaxed) > 1;
            size_t chunk = static_cast<size_t>(
                std::min<uint64_t>(ov.fileEnd - ov.fileOffset, shared ? kSharedSendFileCall : kSendFileCall));
            ssize_t n = ::sendfile(slot.fd, ov.fileDescriptor, &offset, chunk);
            if (n > 0) {
                slot.writeSince = CNetwork::CoarseMilliseconds();
                ov.transferred += static_cast<uint64_t>(n);
                ov.fileOffset += static_cast<uint64_t>(n);
                // Short of what was asked: the socket is full (the kernel noted that it ran
                // out of room, so an edge comes once the client has read), and another call
                // would only return EAGAIN. Eight downloads at once made 2 300 calls a GB
                // instead of 500, half of them for nothing.
                if (static_cast<size_t>(n) < chunk)
                    return CallFailed(slot, packet, EAGAIN, true);
                // A whole call went out and more is left: while another long file send is on
                // (another corked socket), the send gives way and goes on when epoll reports
                // the socket again, as it does at once for a writable socket watched anew
                // (WatchSlot), after the events polled before it. The downloads of one
                // moment take turns, each with a burst of kSharedSendFileCall, instead of each
                // sending all its file while its client keeps up with it and is woken for
                // every few segments: in turns of 2 MiB, eight 100 MiB downloads at once woke
                // the clients 4 500 times a GB instead of 7 000, with a fifth less CPU a GB. A
                // download alone goes on at once: giving way cost it 4 % of its rate.
                if (ov.fileOffset < ov.fileEnd && shared) {
                    slot.writeReady = false;
                    return WatchSlot(slot, true, true) ? PERFORM_WAIT : Fail(packet, errno);
                }
                continue;
            }
            if (n == 0)  // the file became shorter than it was when the send started
                return Fail(packet, EIO);
            int error = errno;
            if (error == EINTR)
                continue;
            return CallFailed(slot, packet, error, true);
        }
        if (slot.corked && SetCork(slot.fd, false))
            MarkCorked(slot, false);
    }
    packet->failed = false;
    return PERFORM_DONE;
}

}  // namespace marlox::engine
