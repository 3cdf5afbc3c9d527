#pragma once
// CSocket: an asynchronous TCP socket on the engine. Operations start from any thread
// (including inside handlers) and complete later on a worker by a call of the user handler
// on its target: userHandler(packet, bytesTransferred, failed). The socket owns its 4 receive
// and 4 send packets, so at most 4 receives and 4 sends are in flight; the data buffers
// belong to the caller and stay untouched until the user handler has run (the array of an
// IoBuffer list is copied and may be a temporary).
//
// Memory: a server holds ten thousand connections, and most of them have at most one receive
// and one send in flight (a file goes out with its header in one send), so the socket carries
// one packet of each direction in itself; the others (a header send followed at once by its
// body's) are allocated by the first operation that finds every packet of its direction busy
// and kept until the socket is destroyed.
//
// Ownership: the socket owns its descriptor from Attach until CloseSocket (or RequestDestroy,
// or the destructor). After CloseSocket every pending operation completes with
// failed = true and new operations fail at once. A receive of 0 bytes with failed = false
// means the peer closed its side. Sends complete when all their bytes were sent; receives
// complete with whatever one read returned. Errors seen when an operation starts on an open
// socket (reset, broken pipe) arrive as failed completions; a start fails only on a closed
// socket or when no packet is free.
//
// TLS: after StartTls the same operations carry plaintext through the socket's TlsStream
// (net/CTls.h has the design): a receive completes with decrypted bytes, a send or file send
// completes with the plaintext length once its ciphertext is sent. One receive at a time (a
// second one while the first waits for ciphertext fails with EBUSY). A plain socket pays one
// null test per operation for this.

#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/CAsyncIO.h"
#include "net/CNetwork.h"

namespace marlox {

class CDiskFile;
struct TlsStream;

class CSocket : public CAsyncIO {
public:
    static constexpr int kPacketsPerDirection = 4;
    // Packets held in the object itself; the rest of kPacketsPerDirection come on demand.
    static constexpr int kInlineRecvPackets = 1;
    static constexpr int kInlineSendPackets = 1;
    // Buffers of a gathered send held in its packet (a ZIP stream sends up to four at once).
    static constexpr int kInlineBuffers = 4;

    // A socket packet: the engine record followed by the user's target and handler. Receives
    // need nothing more; a send packet adds its buffer list and TLS state (120 bytes a
    // receive packet does not carry: ten thousand idle connections each hold one of each).
    struct SocketPacket : IoPacket {
        CAsyncIO* target = nullptr;
        IoHandler userHandler = nullptr;
        bool tlsSend = false;  // a SendPacket whose completion reports plainBytes
    };
    struct SendPacket : SocketPacket {
        iovec inlineBuffers[kInlineBuffers] = {};
        std::unique_ptr<iovec[]> moreBuffers;  // grown once for lists longer than kInlineBuffers
        int moreCapacity = 0;
        // TLS sends: the ciphertext being sent (grown once, kept), the plaintext length that the
        // completion reports, and a file send's head still to encrypt.
        uint64_t plainBytes = 0;
        std::unique_ptr<char[]> cipher;
        size_t cipherCapacity = 0;
        const void* tlsHead = nullptr;
        uint32_t tlsHeadLength = 0;
    };

    CSocket();
    ~CSocket() override;

    // CloseSocket, then the CAsyncIO version.
    void RequestDestroy() override;

    // Closes the socket held, takes socket (an accepted, connected TCP socket; made
    // non-blocking here unless the caller says it is already, as every socket that CListen
    // accepts is) and registers it with the engine. On failure closes it, reports CoreCatalog
    // message 21 and leaves the object without socket.
    void Attach(int socket, bool nonBlocking = false);

    // 0, ERR_SOCKET_NOOV or ERR_SOCKET_READ. A null target means this socket.
    int Recv(void* buffer, uint32_t length, IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);
    // A receive in two steps, for a caller that holds no buffer while it waits: WaitReadable
    // completes with 0 bytes and failed = false once data or the end of the stream may be there
    // (failed = true when the socket closes), and ReceiveNow then reads without waiting: the
    // bytes read, 0 when the peer closed its side, kNothingYet when nothing is there (the next
    // WaitReadable waits for new data), kReceiveFailed on an error or a closed socket. Plain
    // sockets only: after StartTls the first fails with ERR_SOCKET_READ, the second with
    // kReceiveFailed. WaitReadable returns like Recv; ReceiveNow is not for use while a receive
    // is in flight (kReceiveFailed).
    static constexpr int64_t kNothingYet = -1;
    static constexpr int64_t kReceiveFailed = -2;
    int WaitReadable(IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);
    int64_t ReceiveNow(void* buffer, uint32_t length);
    // 0, ERR_SOCKET_NOOV or ERR_SOCKET_WRITE.
    int Send(const void* buffer, uint32_t length, IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);
    int SendBuffers(const IoBuffer* buffers, int count, IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);
    // headLength bytes at head, then the whole file from offset 0 to the size it has now, as
    // one operation (the file must stay open until the handler ran). Sizes are 64-bit; the
    // completion's byte count is headLength + the file's size. The file's bytes go out by
    // sendfile(2), or read and sent with the head in one sendmsg(2) when they are 16 KiB or
    // fewer.
    int SendFile(const CDiskFile& file, const void* head, uint32_t headLength, IoHandler userHandler = nullptr,
                 CAsyncIO* target = nullptr);
    // The same for the first length bytes of the file, a size the caller already knows (one
    // system call less; the completion's byte count is headLength + length).
    int SendFile(const CDiskFile& file, uint64_t length, const void* head, uint32_t headLength,
                 IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);
    // The same for length bytes of the file from a 64-bit offset (a byte range); the
    // completion's byte count is headLength + length.
    int SendFileRange(const CDiskFile& file, uint64_t offset, uint64_t length, const void* head, uint32_t headLength,
                      IoHandler userHandler = nullptr, CAsyncIO* target = nullptr);

    // Typed forms: Recv(buffer, n, &CHTTP::read_header_event) with this as target, or with an
    // explicit target of the handler's class.
    template <class T>
    int Recv(void* buffer, uint32_t length, void (T::*userHandler)(IoPacket*, uint64_t, bool), T* target = nullptr) {
        return Recv(buffer, length, IoHandlerOf(userHandler), target);
    }
    template <class T>
    int WaitReadable(void (T::*userHandler)(IoPacket*, uint64_t, bool), T* target = nullptr) {
        return WaitReadable(IoHandlerOf(userHandler), target);
    }
    template <class T>
    int Send(const void* buffer, uint32_t length, void (T::*userHandler)(IoPacket*, uint64_t, bool),
             T* target = nullptr) {
        return Send(buffer, length, IoHandlerOf(userHandler), target);
    }
    template <class T>
    int SendBuffers(const IoBuffer* buffers, int count, void (T::*userHandler)(IoPacket*, uint64_t, bool),
                    T* target = nullptr) {
        return SendBuffers(buffers, count, IoHandlerOf(userHandler), target);
    }
    template <class T>
    int SendFile(const CDiskFile& file, const void* head, uint32_t headLength,
                 void (T::*userHandler)(IoPacket*, uint64_t, bool), T* target = nullptr) {
        return SendFile(file, head, headLength, IoHandlerOf(userHandler), target);
    }
    template <class T>
    int SendFile(const CDiskFile& file, uint64_t length, const void* head, uint32_t headLength,
                 void (T::*userHandler)(IoPacket*, uint64_t, bool), T* target = nullptr) {
        return SendFile(file, length, head, headLength, IoHandlerOf(userHandler), target);
    }

    template <class T>
    int SendFileRange(const CDiskFile& file, uint64_t offset, uint64_t length, const void* head, uint32_t headLength,
                      void (T::*userHandler)(IoPacket*, uint64_t, bool), T* target = nullptr) {
        return SendFileRange(file, offset, length, head, headLength, IoHandlerOf(userHandler), target);
    }

    // Synchronous send of the whole buffer: 0, -1 (blocking mode could not be set, e.g. no
    // socket) or ERR_SOCKET_WRITE. Not to be mixed with asynchronous sends in flight.
    int SendBlocking(const void* buffer, uint32_t length);

    // The peer's / local IPv4 address in dotted decimal into text (256 bytes). True when no
    // address could be obtained (text is then empty), false on success.
    bool GetPeerAddress(char* text);
    bool GetLocalAddress(char* text);
    // True when the peer address is exactly "127.0.0.1".
    bool IsLocalPeer();
    // True when the peer has closed its side (or reset it), or the socket is closed; false
    // while it may still read an answer. A look that consumes nothing (MSG_PEEK) and never
    // waits, for a thread that decides whether work for this connection is still wanted.
    bool PeerHasClosed();

    // Closes the descriptor if open; pending operations complete with failed = true. 0.
    int CloseSocket();

    bool HasSocket() const { return handle_.load(std::memory_order_acquire) != 0; }

    // Time limits (ConnectionLimits). The protocol layer says what the connection waits for;
    // the listener's tick calls CloseIfTimedOut. NONE: no time limit (the state of a new
    // socket); IDLE: between requests (keepAliveMs from the phase's start); HEAD: a request
    // head or a handshake is coming in (headMs from the phase's start, however slowly bytes
    // arrive); TRANSFER: the request is being served: a waiting receive or send must move
    // bytes within progressMs. Whatever the phase, a send that waits without progress for
    // progressMs ends the connection. Each call notes the engine clock as the phase's start.
    enum TimeoutPhase : uint8_t { PHASE_NONE = 0, PHASE_IDLE, PHASE_HEAD, PHASE_TRANSFER };
    void SetTimeoutPhase(TimeoutPhase phase) {
        timeoutState_.store((CNetwork::CoarseMilliseconds() << 2) | phase, std::memory_order_relaxed);
    }
    TimeoutPhase GetTimeoutPhase() const {
        return static_cast<TimeoutPhase>(timeoutState_.load(std::memory_order_relaxed) & 3);
    }
    // Closes the socket (CloseSocket) when at now (engine clock) its phase is over its limit;
    // true when it did. Any thread.
    bool CloseIfTimedOut(int64_t now, const ConnectionLimits& limits);
    // Makes the connection a TLS server connection (net/CTls.h): from here on every receive,
    // send and file send carries plaintext through an SSL object of context, and the first
    // receive carries out the handshake. received holds ciphertext already read from the socket
    // (the start of the ClientHello). Called once, on the worker that owns the connection's only
    // operation, before any other operation starts. False when no SSL object could be made.
    bool StartTls(SSL_CTX* context, const void* received, size_t length);
    bool IsTls() const { return tls_ != nullptr; }

protected:
    // The packet handler of every socket packet: trace, user handler on the target, free the
    // slot, decrement pendingCount (last).
    void OnIoCompleted(IoPacket* packet, uint64_t bytes, bool failed);

private:
    // A free packet of packets, cleared and set up for userHandler on target; null when every
    // packet stayed busy.
    // The packets of one direction: those in the object, then those allocated on demand
    // (published once by compare-and-exchange, deleted by the destructor).
    template <class Packet, int Inline>
    struct PacketSet {
        Packet own[Inline];
        std::atomic<Packet*> more[kPacketsPerDirection - Inline] = {};
    };
    template <class Packet, int Inline>
    Packet* ClaimPacket(PacketSet<Packet, Inline>& packets, IoHandler userHandler, CAsyncIO* target);
    void Prepare(SocketPacket* packet, IoHandler userHandler, CAsyncIO* target);
    int StartWrite(SendPacket* packet, uint32_t firstLength, bool fileSend);
    bool QueryAddress(char* text, bool peer);
    int SendBlockingRaw(const void* buffer, size_t length);

    // TLS (stream lock held where noted).
    int TlsRecv(SocketPacket* packet);
    void TlsContinueRead(IoPacket* packet);  // lock held
    int TlsSendBuffers(SendPacket* packet, const IoBuffer* buffers, int count);
    int TlsSendFile(SendPacket* packet, int fd, uint64_t offset, uint64_t length, const void* head,
                    uint32_t headLength);
    bool TlsWriteAll(const void* data, size_t length);  // lock held
    int TlsStartCipherSend(SendPacket* packet);         // lock held; errno or 0
    void TlsFileStep(SendPacket* packet);               // lock held
    void TlsFlush();                                    // lock held
    void TlsFail(IoPacket* packet, int error);
    void OnTlsReceived(IoPacket* packet, uint64_t bytes, bool failed);
    void OnTlsFileStep(IoPacket* packet, uint64_t bytes, bool failed);
    void OnTlsFlushed(IoPacket* packet, uint64_t bytes, bool failed);

    PacketSet<SendPacket, kInlineSendPackets> sendPackets_;
    PacketSet<SocketPacket, kInlineRecvPackets> recvPackets_;
    // The engine handle of the descriptor (slot index and generation), 0 when none.
    std::atomic<uint64_t> handle_{0};
    // The phase's start (engine clock) shifted left by 2, or'ed with the phase.
    std::atomic<int64_t> timeoutState_{0};
    // Set once by StartTls, before any operation that reads it.
    std::unique_ptr<TlsStream> tls_;
};

}  // namespace marlox
