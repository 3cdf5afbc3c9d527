/*
 * Runs the receives, sends and file sends of one TCP connection on the engine and brings their
 * completions back to the caller's handler. An operation claims a packet of its direction, fills
 * in the engine record and starts it under a pending count; the completion goes through
 * OnIoCompleted, which calls the user handler and then frees the packet. Once StartTls has set
 * tls_, the same entry points branch to the TLS half, where OpenSSL works on memory BIOs under the
 * stream's lock and the engine carries the ciphertext. The descriptor is reached through the
 * atomic handle_, so a close may meet a start on another thread. tls_ itself is read without a
 * lock, so StartTls must come before other operations.
 */
#include "net/CSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/CDiskFile.h"
#include "base/FileDescriptor.h"
#include "base/ResultCodes.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CTls.h"
#include "net/IoSlot.h"

namespace marlox {

namespace {
// Passes over the packets before ClaimPacket gives up. With a sleep of at least 1 ms after each
// pass, a caller can be held for 10 seconds or more before it gets ERR_SOCKET_NOOV.
constexpr int kClaimScans = 10000;

// Keeps the low 32 bits of the address, enough to match the trace lines of one packet; on a 64-bit
// system two objects can print the same value.
unsigned TraceOf(const void* address) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)); }

// Starts packet on the write side of handle (sends), else on its read side (receives), under a
// pending count of owner that the operation in flight takes over. START_CLOSED: nothing
// started, the packet is released and the count given back.
engine::StartResult StartCounted(CAsyncIO& owner, uint64_t handle, IoPacket* packet, bool write) {
    // Counted before the start, because the completion may run on another worker, and adopt this
    // count, before the start call has returned.
    auto pending = PendingOperation::Begin(owner);
    const engine::StartResult result = write ? engine::StartWrite(handle, packet) : engine::StartRead(handle, packet);
    // After a result other than START_CLOSED the packet may already be completed and claimed
    // again, so it is not touched from here on.
    if (result == engine::START_CLOSED)
        packet->Release();
    else
        pending.HandOver();
    return result;
}

// Ciphertext that SSL_read made for the peer (handshake flights, tickets, alerts): sent by a
// packet of its own, deleted by its completion.
struct FlushPacket : IoPacket {
    // The engine record points at this entry while the send is in flight, so it lives in the
    // packet and not on TlsFlush's stack.
    iovec buffer{};
    std::unique_ptr<char[]> data;
};
}  // namespace

CSocket::CSocket() = default;

// Deletes the packets that ClaimPacket allocated on demand; places never filled hold null, which
// delete accepts. No completion may still be due at this point, since it would use both the
// packets and this object.
CSocket::~CSocket() {
    CloseSocket();
    for (auto& packet : sendPackets_.more)
        delete packet.load(std::memory_order_acquire);
    for (auto& packet : recvPackets_.more)
        delete packet.load(std::memory_order_acquire);
}

// Closing first makes the operations in flight fail, and their completions give back their pending
// counts. Otherwise a receive waiting for a silent peer would keep its count.
void CSocket::RequestDestroy() {
    CloseSocket();
    CAsyncIO::RequestDestroy();
}

void CSocket::Attach(int socket, bool nonBlocking) {
    CloseSocket();
    if (socket < 0)
        return;
    // Closes the descriptor on the failure path; Release below ends this ownership once the engine
    // has accepted it.
    FileDescriptor owned(socket);
    // A caller that vouches for non-blocking mode gets O_NONBLOCK as the assumed flags, so the
    // test below passes without either fcntl call.
    int flags = nonBlocking ? O_NONBLOCK : ::fcntl(socket, F_GETFL);
    uint64_t handle = 0;
    if (flags >= 0 && ((flags & O_NONBLOCK) != 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0))
        handle = engine::OpenHandle(socket, false);
    if (!handle) {
        owned.Reset();
        ReportMessage(CoreCatalog, CoreMsg::ERR_CANNOT_ATTACH);
        return;
    }
    owned.Release();  // the engine's slot holds it now
    handle_.store(handle, std::memory_order_release);
}

// The exchange hands a non-zero handle to one caller alone, so concurrent or repeated closes reach
// engine::CloseHandle once per handle. tls_ stays in place, because completions still on their way
// take its lock.
int CSocket::CloseSocket() {
    uint64_t handle = handle_.exchange(0, std::memory_order_acq_rel);
    if (handle)
        engine::CloseHandle(handle);
    return 0;
}

void CSocket::Prepare(SocketPacket* packet, IoHandler userHandler, CAsyncIO* target) {
    // Clears what the previous use left in the record, such as its buffers, file range and byte
    // count.
    packet->ov = IoOverlapped{};
    packet->owner = this;
    // Set on each claim, because a TLS file send leaves its packet pointing at OnTlsFileStep.
    packet->handler = IoHandlerOf(&CSocket::OnIoCompleted);
    packet->target = target ? target : this;
    packet->userHandler = userHandler;
    packet->tlsSend = false;
}

// Tries the packet inside the object first and the on-demand places after it, so memory grows only
// when the packets before an empty place are busy. With 4 packets per direction and 1 inline,
// there are 3 such places. The caller owns the returned packet and must start it, complete it or
// release it.
template <class Packet, int Inline>
Packet* CSocket::ClaimPacket(PacketSet<Packet, Inline>& packets, IoHandler userHandler, CAsyncIO* target) {
    auto prepared = [&](Packet* packet) {
        Prepare(packet, userHandler, target);
        return packet;
    };
    for (int scan = 0; scan < kClaimScans; ++scan) {
        for (Packet& packet : packets.own) {
            if (packet.TryClaim())
                return prepared(&packet);
        }
        for (std::atomic<Packet*>& more : packets.more) {
            Packet* packet = more.load(std::memory_order_acquire);
            if (packet == nullptr) {
                // Claimed before it is published, so that nobody else can take it first. Two
                // threads that both found the place empty: the loser deletes its own packet
                // and tries the winner's.
                auto* fresh = new (std::nothrow) Packet;
                // Out of memory ends this pass but not the search: a packet in use may be free
                // after the sleep.
                if (fresh == nullptr)
                    break;
                fresh->TryClaim();
                // On failure the exchange writes the winner's pointer into packet, which is the
                // one tried below after the loser's own is deleted.
                if (more.compare_exchange_strong(packet, fresh, std::memory_order_acq_rel))
                    return prepared(fresh);
                delete fresh;
            }
            if (packet->TryClaim())
                return prepared(packet);
        }
        // This blocks the calling thread, which is a worker when a handler started the operation.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
}

int CSocket::Recv(void* buffer, uint32_t length, IoHandler userHandler, CAsyncIO* target) {
    SocketPacket* packet = ClaimPacket(recvPackets_, userHandler, target);
    if (!packet)
        return ERR_SOCKET_NOOV;
    packet->ov.op = IoOverlapped::OP_RECV;
    packet->ov.buffer = buffer;
    packet->ov.length = length;
    // From here TlsRecv answers for the packet: it either releases it or has it completed.
    if (tls_)
        return TlsRecv(packet);
    // The packet may complete (and be reused) on a worker as soon as it is started.
    unsigned packetId = TraceOf(packet);
    engine::StartResult result = StartCounted(*this, handle_.load(std::memory_order_acquire), packet, false);
    // StartCounted has already released the packet and no handler will run, so this code is the
    // caller's sole notice.
    if (result == engine::START_CLOSED)
        return ERR_SOCKET_READ;
    if (result == engine::START_DIRECT)
        MX_TRACE("%x ; %db recv initiated %x DIRECT IO\n", TraceId(), static_cast<int>(length), packetId);
    else
        MX_TRACE("%x ; %db recv initiated %x IO PENDING\n", TraceId(), static_cast<int>(length), packetId);
    return 0;
}

int CSocket::WaitReadable(IoHandler userHandler, CAsyncIO* target) {
    if (tls_)
        return ERR_SOCKET_READ;  // readiness of the socket says nothing of the plaintext
    // Taken from the receive packets, so a wait for readiness uses up one of the 4 receives that
    // can be in flight.
    SocketPacket* packet = ClaimPacket(recvPackets_, userHandler, target);
    if (!packet)
        return ERR_SOCKET_NOOV;
    packet->ov.op = IoOverlapped::OP_READABLE;
    packet->ov.buffer = nullptr;
    packet->ov.length = 0;
    unsigned packetId = TraceOf(packet);
    engine::StartResult result = StartCounted(*this, handle_.load(std::memory_order_acquire), packet, false);
    if (result == engine::START_CLOSED)
        return ERR_SOCKET_READ;
    MX_TRACE("%x ; wait readable %x %s\n", TraceId(), packetId,
             result == engine::START_DIRECT ? "DIRECT IO" : "IO PENDING");
    return 0;
}

int64_t CSocket::ReceiveNow(void* buffer, uint32_t length) {
    if (tls_)
        return kReceiveFailed;
    const ssize_t n = engine::ReceiveNow(handle_.load(std::memory_order_acquire), buffer, length);
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingYet : kReceiveFailed;
}

int CSocket::Send(const void* buffer, uint32_t length, IoHandler userHandler, CAsyncIO* target) {
    // The list entry may live on this stack, since SendBuffers copies it before returning; the
    // data it points to must last until the completion.
    IoBuffer one{length, buffer};
    return SendBuffers(&one, 1, userHandler, target);
}

int CSocket::SendBuffers(const IoBuffer* buffers, int count, IoHandler userHandler, CAsyncIO* target) {
    // A null list is accepted with a count of 0, which starts a send without buffers.
    if (count < 0 || (count > 0 && !buffers))
        return ERR_SOCKET_WRITE;
    SendPacket* packet = ClaimPacket(sendPackets_, userHandler, target);
    if (!packet)
        return ERR_SOCKET_NOOV;
    if (tls_)
        return TlsSendBuffers(packet, buffers, count);
    iovec* vector = packet->inlineBuffers;
    if (count > kInlineBuffers) {
        // The longer array stays with the packet for later sends. On a fresh packet a list of 6
        // allocates 6 entries, a later list of 5 reuses them and one of 8 replaces them.
        if (packet->moreCapacity < count) {
            packet->moreBuffers.reset(new (std::nothrow) iovec[static_cast<size_t>(count)]);
            packet->moreCapacity = packet->moreBuffers ? count : 0;
            if (!packet->moreBuffers) {
                // The packet was claimed but not started, so no completion would ever free it.
                packet->Release();
                return ERR_SOCKET_WRITE;
            }
        }
        vector = packet->moreBuffers.get();
    }
    for (int i = 0; i < count; ++i) {
        // iovec has no const form; a send only reads through this pointer.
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
    // Keeps offset + length from wrapping round. For an offset 10 below 2^64 the subtraction
    // leaves 9, so a length of 20 is refused, whereas the wrapped sum would give an end before the
    // start.
    if (!file.IsOpen() || length > UINT64_MAX - offset)
        return ERR_SOCKET_WRITE;
    SendPacket* packet = ClaimPacket(sendPackets_, userHandler, target);
    if (!packet)
        return ERR_SOCKET_NOOV;
    if (tls_)
        return TlsSendFile(packet, file.Descriptor(), offset, length, head, head ? headLength : 0);
    packet->inlineBuffers[0].iov_base = const_cast<void*>(head);
    packet->inlineBuffers[0].iov_len = head ? headLength : 0;
    packet->ov.op = IoOverlapped::OP_SENDFILE;
    packet->ov.iov = packet->inlineBuffers;
    packet->ov.iovCount = 1;
    packet->ov.fileDescriptor = file.Descriptor();
    packet->ov.fileOffset = offset;
    // The end is exclusive: offset 1000 and length 500 give 1500, and byte 1499 is the last one
    // sent.
    packet->ov.fileEnd = offset + length;
    return StartWrite(packet, 0, true);
}

// Reads nothing from packet once it is started, since it may by then belong to another send. This
// is why the trace value is taken first and firstLength and fileSend come in as arguments.
int CSocket::StartWrite(SendPacket* packet, uint32_t firstLength, bool fileSend) {
    unsigned packetId = TraceOf(packet);
    engine::StartResult result = StartCounted(*this, handle_.load(std::memory_order_acquire), packet, true);
    if (result == engine::START_CLOSED)
        return ERR_SOCKET_WRITE;
    if (fileSend) {
        if (result == engine::START_DIRECT)
            MX_TRACE("%x file sending  %x direct IO\n", TraceId(), packetId);
        else
            MX_TRACE("%x file sending initiated %x IO PENDING\n", TraceId(), packetId);
    } else if (result == engine::START_DIRECT) {
        MX_TRACE("%x ; size buf 1 %d send initiated %x DIRECT IO\n", TraceId(), static_cast<int>(firstLength),
                 packetId);
    } else {
        MX_TRACE("%x ; size buf 1 %d send initiated %x IO PENDING\n", TraceId(), static_cast<int>(firstLength),
                 packetId);
    }
    return 0;
}

void CSocket::OnIoCompleted(IoPacket* packet, uint64_t bytes, bool failed) {
    // Released last: from then on the object may be deleted on another worker.
    auto completing = PendingOperation::Adopt(*this);
    MX_TRACE("%x ; %db %x io COMPLETED\n", TraceId(), static_cast<int>(bytes), TraceOf(packet));
    auto* socketPacket = static_cast<SocketPacket*>(packet);
    // The engine counted ciphertext, which is longer than what the caller passed in. The plaintext
    // length replaces it on failure too, so a handler must look at failed before it trusts the
    // count.
    if (socketPacket->tlsSend)
        bytes = static_cast<SendPacket*>(socketPacket)->plainBytes;
    // The packet stays claimed while the handler runs, so the handler may still read it. A send
    // started inside a send's handler therefore takes a different packet.
    if (socketPacket->userHandler)
        (socketPacket->target->*socketPacket->userHandler)(packet, bytes, failed);
    packet->Release();
}

int CSocket::SendBlocking(const void* buffer, uint32_t length) {
    if (!tls_)
        return SendBlockingRaw(buffer, length);
    std::string cipher;
    {
        std::lock_guard<std::mutex> guard(tls_->lock);
        ERR_clear_error();
        // This path does not drive the handshake; it fails until receives have completed it.
        if (!SSL_is_init_finished(tls_->ssl) || !TlsWriteAll(buffer, length)) {
            MX_TRACE("%x TLS blocking send failed: %s\n", TraceId(), TlsErrorText().c_str());
            return ERR_SOCKET_WRITE;
        }
        // The write BIO may also hold records left by an earlier read. They were made first and
        // must leave first, so all of it is taken.
        cipher.resize(BIO_ctrl_pending(tls_->wbio));
        if (!cipher.empty() &&
            BIO_read(tls_->wbio, cipher.data(), static_cast<int>(cipher.size())) != static_cast<int>(cipher.size()))
            return ERR_SOCKET_WRITE;
    }
    // Sent after the lock is dropped, so that a slow peer does not hold up TLS receive
    // completions. The order of the records then rests on no other send being in flight.
    return SendBlockingRaw(cipher.data(), cipher.size());
}

int CSocket::SendBlockingRaw(const void* buffer, size_t length) {
    auto pending = PendingOperation::Begin(*this);  // released on return
    // A duplicate of the descriptor keeps the send outside the slot's locks (a blocking send
    // must not hold up the socket's receive completions) and safe from a concurrent close.
    FileDescriptor duplicate(engine::CallWithDescriptor(handle_.load(std::memory_order_acquire), [](int current) {
        return current >= 0 ? ::fcntl(current, F_DUPFD_CLOEXEC, 0) : -1;
    }));
    const int fd = duplicate.Get();
    int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    // Duplicates share one set of status flags, so the engine's own descriptor is in blocking mode
    // too until the flag is set again after the loop.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return -1;
    }
    const char* data = static_cast<const char*>(buffer);
    size_t left = length;
    int result = 0;
    while (left > 0) {
        // Without MSG_NOSIGNAL, a write to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process.
        ssize_t n = ::send(fd, data, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Leaves by break and not by return, so that non-blocking mode is restored below.
            result = ERR_SOCKET_WRITE;
            break;
        }
        // send may take just a part: if it accepts 4000 of 10000 bytes, the next call starts at
        // byte 4000 with 6000 left.
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return result;
}

bool CSocket::CloseIfTimedOut(int64_t now, const ConnectionLimits& limits) {
    // Phase and start time share one atomic, so a concurrent SetTimeoutPhase cannot mix an old
    // start with a new phase. PHASE_HEAD (2) begun at 5000 is stored as 20002: the low two bits
    // give 2 and the shift gives back 5000.
    const int64_t state = timeoutState_.load(std::memory_order_relaxed);
    const auto phase = static_cast<TimeoutPhase>(state & 3);
    if (phase == PHASE_NONE)
        return false;
    const int64_t since = state >> 2;
    // The limit itself is still allowed: with a keepAliveMs of 15000, a connection closes at 15001
    // ms and not at 15000.
    bool over = (phase == PHASE_IDLE && now - since > limits.keepAliveMs) ||
                (phase == PHASE_HEAD && now - since > limits.headMs);
    // Idle and head phases still within their own limit are checked here as well, because a send
    // can be stuck in them. The last argument is true in the transfer phase alone.
    if (!over)
        over =
            engine::Stalled(handle_.load(std::memory_order_acquire), now, limits.progressMs, phase == PHASE_TRANSFER);
    if (!over)
        return false;
    MX_TRACE("%x closed: phase %d over its time limit\n", TraceId(), static_cast<int>(phase));
    CloseSocket();
    return true;
}

// Returns true on failure, the reverse of the usual sense. text must have room for 256 bytes and
// is an empty string whenever the result is true.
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
    // An IPv6 address would be cut short in sockaddr_in, but its family field still shows it, so
    // it counts as no address.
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

bool CSocket::PeerHasClosed() {
    return engine::CallWithDescriptor(handle_.load(std::memory_order_acquire), [](int fd) -> bool {
        if (fd < 0)
            return true;
        char byte;
        // One byte is peeked and stays queued for the next receive. Data not yet read hides a
        // close behind it: got is 1 and the answer false until that data has been consumed.
        const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    });
}

bool CSocket::IsLocalPeer() {
    char text[256];
    if (GetPeerAddress(text))
        return false;
    return std::memcmp(text, "127.0.0.1", 10) == 0;
}

}  // namespace marlox

// ---------------------------------------------------------------------------------------------
// TLS (see net/CTls.h for the design)

namespace marlox {

bool CSocket::StartTls(SSL_CTX* context, const void* received, size_t length) {
    SSL* ssl = context ? SSL_new(context) : nullptr;
    if (!ssl)
        return false;
    auto stream = std::make_unique<TlsStream>(ssl);
    // OpenSSL must see the ClientHello from its first byte, so what was already taken from the
    // socket goes into the read BIO ahead of later input.
    if (length > 0 && BIO_write(stream->rbio, received, static_cast<int>(length)) != static_cast<int>(length))
        return false;
    // Published as the last step: on a failure above, tls_ stays null and the socket remains a
    // plain one.
    tls_ = std::move(stream);
    return true;
}

// Fails a packet through the engine's queue instead of calling its handler here. Callers hold the
// stream lock, and a user handler that started another TLS operation under it would deadlock. The
// operation's pending count must already be handed over, as the completion adopts it.
void CSocket::TlsFail(IoPacket* packet, int error) {
    packet->failed = true;
    packet->ov.error = error;
    packet->ov.transferred = 0;
    engine::QueueCompletion(packet);
}

int CSocket::TlsRecv(SocketPacket* packet) {
    // Reports a closed socket at once, as a plain receive does. A close after this check appears
    // as a failed completion when TlsContinueRead next needs the socket.
    if (!HasSocket()) {
        packet->Release();
        return ERR_SOCKET_READ;
    }
    // The receive's completion releases the count, whichever way it ends below.
    PendingOperation::Begin(*this).HandOver();
    std::lock_guard<std::mutex> guard(tls_->lock);
    if (tls_->pendingRead) {
        // One receive at a time: a second one could not tell which plaintext is its own.
        TlsFail(packet, EBUSY);
        return 0;
    }
    TlsContinueRead(packet);
    return 0;
}

// Makes one attempt to read plaintext, which also advances the handshake. It either completes the
// user's packet or parks it in pendingRead and starts a raw receive; OnTlsReceived then comes back
// here with the same packet, as often as the handshake or a partial record needs.
void CSocket::TlsContinueRead(IoPacket* packet) {
    TlsStream& tls = *tls_;
    IoOverlapped& ov = packet->ov;
    // The OpenSSL error queue belongs to the thread and SSL_get_error consults it. An entry left
    // by another connection on this worker could make a mere wait for input look like a failure.
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(tls.ssl, ov.buffer, static_cast<size_t>(ov.length), &n);
    const int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(tls.ssl, rc);
    // Whatever the read made for the peer leaves before the stream waits for the peer again:
    // the handshake's flight, an alert that explains a failure. When the read produced
    // plaintext, the peer is not waiting for what the read made (TLS 1.3 session tickets, a
    // key update's answer, or the last flight of a TLS 1.2 handshake whose client sent its
    // request without waiting for it): it stays in the write BIO and leaves in front of the
    // next send's records, in the same segment as the answer. A later receive that has to wait
    // flushes it first, so it is never held while the stream waits for the peer.
    if (error != SSL_ERROR_NONE)
        TlsFlush();
    if (error == SSL_ERROR_NONE || error == SSL_ERROR_ZERO_RETURN) {
        ov.transferred = error == SSL_ERROR_NONE ? n : 0;  // a close_notify ends the stream
        packet->failed = false;
        engine::QueueCompletion(packet);
        return;
    }
    if (error == SSL_ERROR_WANT_READ && !tls.peerEnded) {
        tls.pendingRead = packet;
        // One raw packet per stream is enough, because a parked pendingRead turns other receives
        // away.
        IoPacket& raw = tls.readPacket;
        raw.ov = IoOverlapped{};
        raw.ov.op = IoOverlapped::OP_RECV;
        raw.ov.buffer = tls.input.get();
        raw.ov.length = TlsStream::kInputBlock;
        raw.owner = this;
        raw.handler = IoHandlerOf(&CSocket::OnTlsReceived);
        // A second count beside that of the user's receive: OnTlsReceived adopts this one,
        // OnIoCompleted the other.
        auto pending = PendingOperation::Begin(*this);
        if (engine::StartRead(handle_.load(std::memory_order_acquire), &raw) != engine::START_CLOSED) {
            pending.HandOver();
            return;
        }
        // Nothing will arrive to resume the parked packet, so it is taken back and failed here.
        tls.pendingRead = nullptr;
        TlsFail(packet, ECANCELED);
        return;
    }
    if (error == SSL_ERROR_WANT_READ) {
        // The peer ended the stream without a close_notify, inside a record or the handshake.
        MX_TRACE("%x TLS: the peer ended the connection %s\n", TraceId(),
                 SSL_is_init_finished(tls.ssl) ? "without close_notify" : "during the handshake");
        // Reported as on a plain socket whose peer has closed: 0 bytes with failed = false.
        ov.transferred = 0;
        packet->failed = false;
        engine::QueueCompletion(packet);
        return;
    }
    MX_TRACE("%x TLS %s failed: %s\n", TraceId(), SSL_is_init_finished(tls.ssl) ? "read" : "handshake",
             TlsErrorText().c_str());
    ERR_clear_error();
    TlsFail(packet, EPROTO);
}

void CSocket::OnTlsReceived(IoPacket* raw, uint64_t bytes, bool failed) {
    // The lock is a part of tls_, which dies with the socket, so the count has to outlive the
    // guard in the inner block.
    auto completing = PendingOperation::Adopt(*this);  // released last, after the lock
    {
        std::lock_guard<std::mutex> guard(tls_->lock);
        IoPacket* packet = tls_->pendingRead;
        // Cleared before the read goes on, because TlsContinueRead sets it again when it needs
        // another block.
        tls_->pendingRead = nullptr;
        if (packet) {
            if (failed) {
                // The user's receive gets the error of the raw one, so its handler sees why the
                // socket failed.
                TlsFail(packet, raw->ov.error);
            } else {
                // No byte is the end of the stream; a write the memory buffer refuses (out of
                // memory) is treated as one.
                if (bytes == 0 ||
                    BIO_write(tls_->rbio, tls_->input.get(), static_cast<int>(bytes)) != static_cast<int>(bytes))
                    tls_->peerEnded = true;
                TlsContinueRead(packet);
            }
        }
    }
}

// Sends what the write BIO holds, with a packet outside the send packets: ClaimPacket may sleep
// for a free one, and the stream lock is held here. Starting under that lock also keeps these
// records ahead of those a later send encrypts.
void CSocket::TlsFlush() {
    const size_t pending = BIO_ctrl_pending(tls_->wbio);
    if (pending == 0)
        return;
    auto* flush = new (std::nothrow) FlushPacket();
    char* data = flush ? new (std::nothrow) char[pending] : nullptr;
    if (!data) {
        delete flush;
        (void)BIO_reset(tls_->wbio);  // the peer will see a broken stream; the socket is closed later
        return;
    }
    flush->data.reset(data);
    BIO_read(tls_->wbio, data, static_cast<int>(pending));
    flush->buffer = {data, pending};
    flush->ov.op = IoOverlapped::OP_SEND;
    flush->ov.iov = &flush->buffer;
    flush->ov.iovCount = 1;
    flush->owner = this;
    flush->handler = IoHandlerOf(&CSocket::OnTlsFlushed);
    auto operation = PendingOperation::Begin(*this);
    if (engine::StartWrite(handle_.load(std::memory_order_acquire), flush) == engine::START_CLOSED)
        delete flush;
    else
        operation.HandOver();
}

void CSocket::OnTlsFlushed(IoPacket* packet, uint64_t /*bytes*/, bool failed) {
    auto completing = PendingOperation::Adopt(*this);
    if (failed)
        MX_TRACE("%x TLS flush failed (error %d)\n", TraceId(), packet->ov.error);
    // Deleted and not released, as this packet belongs to no PacketSet. No caller waits for a
    // flush, so a failure ends with the trace.
    delete static_cast<FlushPacket*>(packet);
}

// Encrypts into the write BIO, without touching the socket, in pieces of at most 1 GiB: 2.5 GiB
// takes calls of 1, 1 and 0.5 GiB. A length of 0 succeeds without a call. After a failure the BIO
// may hold a part of the data, which the asynchronous senders then discard.
bool CSocket::TlsWriteAll(const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        size_t written = 0;
        if (SSL_write_ex(tls_->ssl, next, std::min<size_t>(length, size_t{1} << 30), &written) != 1)
            return false;
        next += written;
        length -= written;
    }
    return true;
}

// Moves all pending ciphertext into the packet's own buffer, so the BIO is free for other records
// while the send is in flight. On an error the packet stays claimed and the caller passes it to
// TlsFail.
int CSocket::TlsStartCipherSend(SendPacket* packet) {
    BIO* wbio = tls_->wbio;
    const size_t pending = BIO_ctrl_pending(wbio);
    if (packet->cipherCapacity < pending) {
        packet->cipher.reset(new (std::nothrow) char[pending]);
        packet->cipherCapacity = packet->cipher ? pending : 0;
        if (!packet->cipher) {
            (void)BIO_reset(wbio);
            return ENOMEM;
        }
    }
    if (pending > 0)
        BIO_read(wbio, packet->cipher.get(), static_cast<int>(pending));
    packet->inlineBuffers[0] = {packet->cipher.get(), pending};
    packet->ov.op = IoOverlapped::OP_SEND;
    packet->ov.iov = packet->inlineBuffers;
    packet->ov.iovCount = 1;
    // A file send uses the same packet for each of its blocks, so the count of the block before
    // must go.
    packet->ov.transferred = 0;
    // Not StartCounted: the caller took the count already, and a packet released on START_CLOSED
    // could no longer carry the failure to the user.
    if (engine::StartWrite(handle_.load(std::memory_order_acquire), packet) == engine::START_CLOSED)
        return ECANCELED;
    return 0;
}

int CSocket::TlsSendBuffers(SendPacket* packet, const IoBuffer* buffers, int count) {
    if (!HasSocket()) {
        packet->Release();
        return ERR_SOCKET_WRITE;
    }
    PendingOperation::Begin(*this).HandOver();  // released by the send's completion, as it ends
    packet->tlsSend = true;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += buffers[i].length;
    packet->plainBytes = total;
    TlsStream& tls = *tls_;
    // Held from the encryption until the ciphertext is started. TLS numbers its records, and a
    // peer rejects them if two sends reach the engine in another order than they were encrypted.
    std::lock_guard<std::mutex> guard(tls.lock);
    ERR_clear_error();
    bool ok = SSL_is_init_finished(tls.ssl) != 0;
    // A 200-byte head and a 300-byte body, if they fit kCoalesce, become one record of 500 bytes
    // instead of two. A single buffer skips the copy, as there is nothing to join.
    if (ok && count > 1 && total <= TlsStream::kCoalesce) {
        // A head and a small body in one record: one encryption, one segment.
        size_t used = 0;
        for (int i = 0; i < count; ++i) {
            std::memcpy(tls.coalesce + used, buffers[i].data, buffers[i].length);
            used += buffers[i].length;
        }
        ok = TlsWriteAll(tls.coalesce, used);
    } else {
        for (int i = 0; ok && i < count; ++i)
            ok = TlsWriteAll(buffers[i].data, buffers[i].length);
    }
    if (!ok) {
        MX_TRACE("%x TLS write failed: %s\n", TraceId(), TlsErrorText().c_str());
        ERR_clear_error();
        (void)BIO_reset(tls.wbio);
        TlsFail(packet, EPROTO);
        // Returns 0 because the handler will hear of the failure; an error code as well would
        // report it twice.
        return 0;
    }
    if (int error = TlsStartCipherSend(packet))
        TlsFail(packet, error);
    return 0;
}

int CSocket::TlsSendFile(SendPacket* packet, int fd, uint64_t offset, uint64_t length, const void* head,
                         uint32_t headLength) {
    if (!HasSocket()) {
        packet->Release();
        return ERR_SOCKET_WRITE;
    }
    PendingOperation::Begin(*this).HandOver();  // released by the send's completion, as it ends
    packet->tlsSend = true;
    // Fixed here for the final completion, since tlsHeadLength and fileOffset change as the blocks
    // go out.
    packet->plainBytes = headLength + length;
    packet->tlsHead = head;
    packet->tlsHeadLength = headLength;
    // These three fields keep the progress between steps; to the engine each step is an ordinary
    // OP_SEND of ciphertext.
    packet->ov.fileDescriptor = fd;
    packet->ov.fileOffset = offset;
    packet->ov.fileEnd = offset + length;
    packet->handler = IoHandlerOf(&CSocket::OnTlsFileStep);
    std::lock_guard<std::mutex> guard(tls_->lock);
    TlsFileStep(packet);
    return 0;
}

// Reads one block, encrypts it and starts its ciphertext. OnTlsFileStep calls again once that is
// sent, so a large file takes up one block of memory at a time and goes at the peer's pace.
void CSocket::TlsFileStep(SendPacket* packet) {
    TlsStream& tls = *tls_;
    IoOverlapped& ov = packet->ov;
    auto fail = [&](int error) {
        // No further step follows a failure, so the completion goes straight to OnIoCompleted.
        packet->handler = IoHandlerOf(&CSocket::OnIoCompleted);
        TlsFail(packet, error);
    };
    const bool headJoins = packet->tlsHeadLength > 0 && packet->tlsHeadLength <= TlsStream::kFileBlock;
    // A block of the step's size when the rest of the send is smaller than kFileBlock: a small
    // download does not take (and give back) a large block from the allocator.
    const auto need = static_cast<size_t>(std::min<uint64_t>(
        (headJoins ? packet->tlsHeadLength : 0) + (ov.fileEnd - ov.fileOffset), TlsStream::kFileBlock));
    // With a 200-byte head and 3000 bytes of file left, need is 3200 (if kFileBlock allows it). A
    // block from an earlier step is reused when it is large enough.
    if (!tls.fileBlock || tls.fileBlockSize < need) {
        tls.fileBlock.reset(new (std::nothrow) char[need]);
        tls.fileBlockSize = tls.fileBlock ? need : 0;
        if (!tls.fileBlock)
            return fail(ENOMEM);
    }
    // The head goes into the same block (and record) as the file's first bytes.
    size_t used = 0;
    if (headJoins) {
        std::memcpy(tls.fileBlock.get(), packet->tlsHead, packet->tlsHeadLength);
        used = packet->tlsHeadLength;
        // Marks the head as sent, so that the following steps carry file bytes alone.
        packet->tlsHeadLength = 0;
    }
    const auto want = static_cast<size_t>(std::min<uint64_t>(TlsStream::kFileBlock - used, ov.fileEnd - ov.fileOffset));
    size_t got = 0;
    while (got < want) {
        // pread takes its offset as an argument and leaves the file position alone, so sends that
        // share a descriptor do not disturb each other.
        ssize_t n = ::pread(ov.fileDescriptor, tls.fileBlock.get() + used + got, want - got,
                            static_cast<off_t>(ov.fileOffset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)  // an error, or the file became shorter than announced
            return fail(n < 0 ? errno : EIO);
        got += static_cast<size_t>(n);
    }
    // Moved on before the block is sent; when it reaches fileEnd, the next completion is the last
    // one.
    ov.fileOffset += want;
    ERR_clear_error();
    if (!SSL_is_init_finished(tls.ssl) || !TlsWriteAll(tls.fileBlock.get(), used + want)) {
        MX_TRACE("%x TLS file write failed: %s\n", TraceId(), TlsErrorText().c_str());
        ERR_clear_error();
        (void)BIO_reset(tls.wbio);
        return fail(EPROTO);
    }
    if (int error = TlsStartCipherSend(packet))
        fail(error);
}

// Completion of one block. A middle step adopts no pending count: the one taken in TlsSendFile
// covers the whole file and is given back by OnIoCompleted at the end.
void CSocket::OnTlsFileStep(IoPacket* packet, uint64_t /*bytes*/, bool failed) {
    auto* socketPacket = static_cast<SendPacket*>(packet);
    if (failed || socketPacket->ov.fileOffset >= socketPacket->ov.fileEnd) {
        {
            // An idle keep-alive connection does not hold a file send's blocks (a quarter of a
            // megabyte) until its next download.
            std::lock_guard<std::mutex> guard(tls_->lock);
            // Another file send on this stream loses nothing by this, since each step finishes
            // with the block under the lock and TlsFileStep allocates a new one if needed.
            tls_->fileBlock.reset();
            tls_->fileBlockSize = 0;
            // Freed while the packet is still claimed; after OnIoCompleted another send may own
            // it.
            socketPacket->cipher.reset();
            socketPacket->cipherCapacity = 0;
        }
        // Called with the lock dropped, because the user handler may start the next TLS operation,
        // which takes the same lock.
        OnIoCompleted(packet, socketPacket->plainBytes, failed);
        return;
    }
    std::lock_guard<std::mutex> guard(tls_->lock);
    TlsFileStep(socketPacket);
}

}  // namespace marlox
