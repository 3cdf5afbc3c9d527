#include "net/CSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "messages/ResultCodes.h"
#include "net/CDiskFile.h"
#include "net/IoSlot.h"

namespace marlox {

namespace {
constexpr int kClaimScans = 10000;

unsigned TraceOf(const void* address) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)); }
}  // namespace

CSocket::CSocket() = default;

CSocket::~CSocket() { CloseSocket(); }

void CSocket::RequestDestroy() {
    CloseSocket();
    CAsyncIO::RequestDestroy();
}

void CSocket::Attach(int socket, bool nonBlocking) {
    CloseSocket();
    if (socket < 0)
        return;
    int flags = nonBlocking ? O_NONBLOCK : ::fcntl(socket, F_GETFL);
    uint64_t handle = 0;
    if (flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0))
        handle = engine::OpenHandle(socket, false);
    if (!handle) {
        ::close(socket);
        ReportMessage(CoreCatalog, CoreMsg::ERR_CANNOT_ATTACH);
        return;
    }
    handle_.store(handle, std::memory_order_release);
}

int CSocket::CloseSocket() {
    uint64_t handle = handle_.exchange(0, std::memory_order_acq_rel);
    if (handle)
        engine::CloseHandle(handle);
    return 0;
}

CSocket::SocketPacket* CSocket::ClaimPacket(SocketPacket* packets) {
    for (int scan = 0; scan < kClaimScans; ++scan) {
        for (int i = 0; i < kPacketsPerDirection; ++i) {
            if (packets[i].TryClaim())
                return &packets[i];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

void CSocket::PreparePacket(SocketPacket* packet, IoHandler userHandler, CAsyncIO* target) {
    packet->ov = IoOverlapped{};
    packet->owner = this;
    packet->handler = IoHandlerOf(&CSocket::OnIoCompleted);
    packet->target = target ? target : this;
    packet->userHandler = userHandler;
}

int CSocket::Recv(void* buffer, uint32_t length, IoHandler userHandler, CAsyncIO* target) {
    SocketPacket* packet = ClaimPacket(recvPackets_);
    if (!packet)
        return ERR_SOCKET_NOOV;
    PreparePacket(packet, userHandler, target);
    packet->ov.op = IoOverlapped::OP_RECV;
    packet->ov.buffer = buffer;
    packet->ov.length = length;
    pendingCount.fetch_add(1);
    // The packet may complete (and be reused) on a worker as soon as it is started.
    unsigned packetId = TraceOf(packet);
    engine::StartResult result = engine::StartRead(handle_.load(std::memory_order_acquire), packet);
    if (result == engine::START_CLOSED) {
        packet->Release();
        pendingCount.fetch_sub(1);
        return ERR_SOCKET_READ;
    }
    if (result == engine::START_DIRECT)
        MX_TRACE("%x ; %db recv initiated %x DIRECT IO\n", TraceId(), static_cast<int>(length), packetId);
    else
        MX_TRACE("%x ; %db recv initiated %x IO PENDING\n", TraceId(), static_cast<int>(length), packetId);
    return 0;
}

int CSocket::Send(const void* buffer, uint32_t length, IoHandler userHandler, CAsyncIO* target) {
    IoBuffer one{length, buffer};
    return SendBuffers(&one, 1, userHandler, target);
}

int CSocket::SendBuffers(const IoBuffer* buffers, int count, IoHandler userHandler, CAsyncIO* target) {
    if (count < 0 || (count > 0 && !buffers))
        return ERR_SOCKET_WRITE;
    SocketPacket* packet = ClaimPacket(sendPackets_);
    if (!packet)
        return ERR_SOCKET_NOOV;
    PreparePacket(packet, userHandler, target);
    iovec* vector = packet->inlineBuffers;
    if (count > kInlineBuffers) {
        if (packet->moreCapacity < count) {
            packet->moreBuffers.reset(new (std::nothrow) iovec[static_cast<size_t>(count)]);
            packet->moreCapacity = packet->moreBuffers ? count : 0;
            if (!packet->moreBuffers) {
                packet->Release();
                return ERR_SOCKET_WRITE;
            }
        }
        vector = packet->moreBuffers.get();
    }
    for (int i = 0; i < count; ++i) {
        vector[i].iov_base = const_cast<void*>(buffers[i].data);
        vector[i].iov_len = buffers[i].length;
    }
    packet->ov.op = IoOverlapped::OP_SEND;
    packet->ov.iov = vector;
    packet->ov.iovCount = count;
    return StartWrite(packet, count > 0 ? static_cast<uint32_t>(buffers[0].length) : 0, false);
}

int CSocket::SendFile(const CDiskFile& file, const void* head, uint32_t headLength, IoHandler userHandler,
                      CAsyncIO* target) {
    if (!file.IsOpen())
        return ERR_SOCKET_WRITE;
    return SendFile(file, file.Size(), head, headLength, userHandler, target);
}

int CSocket::SendFile(const CDiskFile& file, uint64_t length, const void* head, uint32_t headLength,
                      IoHandler userHandler, CAsyncIO* target) {
    return SendFileRange(file, 0, length, head, headLength, userHandler, target);
}

int CSocket::SendFileRange(const CDiskFile& file, uint64_t offset, uint64_t length, const void* head,
                           uint32_t headLength, IoHandler userHandler, CAsyncIO* target) {
    if (!file.IsOpen() || length > UINT64_MAX - offset)
        return ERR_SOCKET_WRITE;
    SocketPacket* packet = ClaimPacket(sendPackets_);
    if (!packet)
        return ERR_SOCKET_NOOV;
    PreparePacket(packet, userHandler, target);
    packet->inlineBuffers[0].iov_base = const_cast<void*>(head);
    packet->inlineBuffers[0].iov_len = head ? headLength : 0;
    packet->ov.op = IoOverlapped::OP_SENDFILE;
    packet->ov.iov = packet->inlineBuffers;
    packet->ov.iovCount = 1;
    packet->ov.fileDescriptor = file.Descriptor();
    packet->ov.fileOffset = offset;
    packet->ov.fileEnd = offset + length;
    return StartWrite(packet, 0, true);
}

int CSocket::StartWrite(SocketPacket* packet, uint32_t firstLength, bool fileSend) {
    pendingCount.fetch_add(1);
    unsigned packetId = TraceOf(packet);
    engine::StartResult result = engine::StartWrite(handle_.load(std::memory_order_acquire), packet);
    if (result == engine::START_CLOSED) {
        packet->Release();
        pendingCount.fetch_sub(1);
        return ERR_SOCKET_WRITE;
    }
    if (fileSend) {
        if (result == engine::START_DIRECT)
            MX_TRACE("%x file sending  %x direct IO\n", TraceId(), packetId);
        else
            MX_TRACE("%x file sending initiated %x IO PENDING\n", TraceId(), packetId);
    } else if (result == engine::START_DIRECT) {
        MX_TRACE("%x ; size buf 1 %d send initiated %x DIRECT IO\n", TraceId(), static_cast<int>(firstLength), packetId);
    } else {
        MX_TRACE("%x ; size buf 1 %d send initiated %x IO PENDING\n", TraceId(), static_cast<int>(firstLength), packetId);
    }
    return 0;
}

void CSocket::OnIoCompleted(IoPacket* packet, uint64_t bytes, bool failed) {
    MX_TRACE("%x ; %db %x io COMPLETED\n", TraceId(), static_cast<int>(bytes), TraceOf(packet));
    auto* socketPacket = static_cast<SocketPacket*>(packet);
    if (socketPacket->userHandler)
        (socketPacket->target->*socketPacket->userHandler)(packet, bytes, failed);
    packet->Release();
    // Last: once the count is released the object may be deleted on another worker.
    pendingCount.fetch_sub(1);
}

int CSocket::SendBlocking(const void* buffer, uint32_t length) {
    pendingCount.fetch_add(1);
    // A duplicate of the descriptor keeps the send outside the slot's locks (a blocking send
    // must not hold up the socket's receive completions) and safe from a concurrent close.
    int fd = engine::CallWithDescriptor(handle_.load(std::memory_order_acquire),
                                        [](int current) { return current >= 0 ? ::fcntl(current, F_DUPFD_CLOEXEC, 0) : -1; });
    int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        if (fd >= 0)
            ::close(fd);
        pendingCount.fetch_sub(1);
        return -1;
    }
    const char* data = static_cast<const char*>(buffer);
    size_t left = length;
    int result = 0;
    while (left > 0) {
        ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result = ERR_SOCKET_WRITE;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::close(fd);
    pendingCount.fetch_sub(1);
    return result;
}

bool CSocket::CloseIfTimedOut(int64_t now, const ConnectionLimits& limits) {
    const int64_t state = timeoutState_.load(std::memory_order_relaxed);
    const auto phase = static_cast<TimeoutPhase>(state & 3);
    if (phase == PHASE_NONE)
        return false;
    const int64_t since = state >> 2;
    bool over = (phase == PHASE_IDLE && now - since > limits.keepAliveMs) ||
                (phase == PHASE_HEAD && now - since > limits.headMs);
    if (!over)
        over = engine::Stalled(handle_.load(std::memory_order_acquire), now, limits.progressMs,
                               phase == PHASE_TRANSFER);
    if (!over)
        return false;
    MX_TRACE("%x closed: phase %d over its time limit\n", TraceId(), static_cast<int>(phase));
    CloseSocket();
    return true;
}

bool CSocket::QueryAddress(char* text, bool peer) {
    text[0] = '\0';
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    int rc = engine::CallWithDescriptor(handle_.load(std::memory_order_acquire), [&](int fd) -> int {
        if (fd < 0)
            return -1;
        return peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                    : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    });
    if (rc != 0 || address.sin_family != AF_INET)
        return true;
    if (!::inet_ntop(AF_INET, &address.sin_addr, text, 256)) {
        text[0] = '\0';
        return true;
    }
    return false;
}

bool CSocket::GetPeerAddress(char* text) { return QueryAddress(text, true); }
bool CSocket::GetLocalAddress(char* text) { return QueryAddress(text, false); }

bool CSocket::IsLocalPeer() {
    char text[256];
    if (GetPeerAddress(text))
        return false;
    return std::memcmp(text, "127.0.0.1", 10) == 0;
}

}  // namespace marlox
