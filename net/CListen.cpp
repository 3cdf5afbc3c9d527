#include "net/CListen.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/ResultCodes.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CSocket.h"
#include "net/CTimer.h"
#include "net/IoSlot.h"

namespace marlox {

std::vector<CNetListener*> listeners;

namespace {
std::atomic<PortRedirector> g_redirector{nullptr};
// The listener whose CreateConnection runs on this thread: connections made there wait for
// their listing before they can be deleted.
thread_local CNetListener* t_creatingFor = nullptr;
// How long a restart waits for the accept cancelled by closing the previous socket.
constexpr int kRestartWaitMs = 10000;
}  // namespace

void SetPortRedirector(PortRedirector redirector) { g_redirector.store(redirector); }

// ---- CListen -----------------------------------------------------------------------------

CListen::CListen(uint16_t port_, uint32_t bindAddress_, const std::string& name_)
    : port(port_), bindAddress(bindAddress_), name(name_) {}

CListen::~CListen() {
    CloseSockets();  // an accepted socket not handed over closes with the packet
}

void CListen::RequestDestroy() {
    CloseSockets();
    CAsyncIO::RequestDestroy();
}

void CListen::CloseSockets() {
    uint64_t handle = listenSocket_.exchange(0, std::memory_order_acq_rel);
    if (handle)
        engine::CloseHandle(handle);
}

uint16_t CListen::BoundPort() const {
    return engine::CallWithDescriptor(listenSocket_.load(std::memory_order_acquire), [](int fd) -> uint16_t {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    });
}

int CListen::OnAccept(int, bool) { return 0; }

int CListen::Listen() {
    CloseSockets();
    // A restart reuses the accept packet: the accept cancelled by closing the previous socket
    // must have completed (and released its count) before the new one is posted, or it would
    // post a second accept or release the new one's count.
    for (int waited = 0; acceptPacket.busy.load(std::memory_order_acquire) & 1; ++waited) {
        if (waited == kRestartWaitMs) {
            ReportMessage(CoreCatalog, ERR_CANNOT_CREATE_SERVER);
            return ERR_CANNOT_CREATE_SERVER;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    int result = 0;
    FileDescriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    const int fd = listening.Get();
    uint64_t handle = 0;
    if (fd < 0) {
        result = ERR_CANNOT_CREATE_SERVER;
    } else {
        // Linux refuses to bind a port whose old connections sit in TIME_WAIT without it; it
        // still refuses a port on which another socket listens.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        // Accepted sockets inherit TCP_NODELAY from the listening socket: one call here rather
        // than one for every connection.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // The kernel keeps a connection whose first bytes have not come yet out of the backlog
        // until they do, or until it retransmits its SYN-ACK after a second (the client's
        // acknowledgement then completes the accept, so a silent client is still accepted and
        // meets the head time limit). Its first receive then finds the request and runs on the
        // accepting worker, where it would otherwise wait for an epoll edge that wakes another.
        if (deferAccept) {
            const int seconds = kDeferAcceptSeconds;
            ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof(seconds));
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = bindAddress;
        socklen_t length = sizeof(address);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            result = ERR_CANNOT_CREATE_SERVER;
        else if (::listen(fd, SOMAXCONN) != 0)
            result = ERR_PORT_ALREADY_USED;
        if (result == 0 && !(handle = engine::OpenHandle(fd, true)))
            result = ERR_CANNOT_CREATE_SERVER;
        if (result == 0) {
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            static_assert(sizeof(address) <= 32);
            std::memcpy(acceptAddresses, &address, sizeof(address));
        }
    }
    if (result != 0) {
        listening.Reset();
        ReportMessage(CoreCatalog, result);
        return result;
    }
    listening.Release();  // the engine's slot holds it now
    listenSocket_.store(handle, std::memory_order_release);
    acceptPacket.TryClaim();
    // The accept cycle holds one count until it ends (AcceptCompleted).
    auto cycle = PendingOperation::Begin(*this);
    if (StartAccept() != 0) {
        acceptPacket.Release();
        CloseSockets();
        ReportMessage(CoreCatalog, ERR_CANNOT_CREATE_SERVER);
        return ERR_CANNOT_CREATE_SERVER;
    }
    cycle.HandOver();
    return 0;
}

int CListen::StartAccept() {
    acceptPacket.ov = IoOverlapped{};
    acceptPacket.ov.op = IoOverlapped::OP_ACCEPT;
    acceptPacket.ov.buffer = acceptAddresses + 32;
    acceptPacket.ov.length = 32;
    acceptPacket.owner = this;
    acceptPacket.handler = IoHandlerOf(&CListen::AcceptCompleted);
    acceptPacket.preparedSocket.Reset();
    engine::StartResult result = engine::StartRead(listenSocket_.load(std::memory_order_acquire), &acceptPacket);
    return result == engine::START_CLOSED ? -1 : 0;
}

void CListen::AcceptCompleted(IoPacket*, uint64_t, bool failed) {
    // The cycle's count: released last when the cycle ends here, else kept by the next accept.
    auto cycle = PendingOperation::Adopt(*this);
    int error = acceptPacket.ov.error;
    acceptPacket.preparedSocket.Reset(failed ? -1 : acceptPacket.ov.acceptedSocket);
    OnAccept(acceptPacket.preparedSocket.Get(), failed);
    if (failed)
        MX_TRACE("Listen problem, GetLastError %d \n", error);
    // A socket that no connection took.
    acceptPacket.preparedSocket.Reset();
    // The cycle keeps the count taken by Listen; it ends when the listening socket is closed
    // (destroy or restart), which is also why re-arming fails.
    if (IsListening() && StartAccept() == 0)
        cycle.HandOver();
    else
        acceptPacket.Release();
}

// ---- CNetListener --------------------------------------------------------------------------

CNetListener::CNetListener(uint16_t port_, uint32_t bindAddress_, const std::string& name_)
    : CListen(port_, bindAddress_, name_) {}

CNetListener::~CNetListener() = default;

void CNetListener::RequestDestroy() {
    {
        std::unique_lock<std::shared_mutex> guard(listenerLock);
        closing_ = true;
        for (CNetConnection* connection = first_; connection;) {
            CNetConnection* next = connection->next_;
            connection->RequestDestroy();
            connection = next;
        }
    }
    CListen::RequestDestroy();
}

int CNetListener::OnAccept(int socket, bool failed) {
    if (failed)
        return 0;
    sockaddr_in peer{};
    std::memcpy(&peer, acceptAddresses + 32, sizeof(peer));
    const uint32_t address = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
    if (!Admit(address)) {
        MX_TRACE("connection refused: limit reached\n");
        RefuseConnection(socket);
        return 0;  // AcceptCompleted closes the socket
    }
    t_creatingFor = this;
    CNetConnection* connection = CreateConnection(socket);
    t_creatingFor = nullptr;
    std::unique_lock<std::shared_mutex> guard(listenerLock);
    if (!connection) {
        addressCounts_->Remove(address);
        return 0;
    }
    acceptPacket.preparedSocket.Release();  // the connection owns the socket now
    AddPending();                           // held by the list entry, released by RemoveConnection
    connection->peerAddress_ = address;
    connection->prev_ = last_;
    connection->next_ = nullptr;
    if (last_)
        last_->next_ = connection;
    else
        first_ = connection;
    last_ = connection;
    ++count_;
    connection->listState_.store(CNetConnection::LIST_LISTED);
    // Accepted while the listener was being destroyed: it goes the way of the others.
    if (closing_)
        connection->RequestDestroy();
    return 0;
}

bool CNetListener::Admit(uint32_t address) {
    const ConnectionLimits& limits = CNetwork::Limits();
    std::unique_lock<std::shared_mutex> guard(listenerLock);
    if (!addressCounts_)
        addressCounts_ = std::make_unique<AddressCounts>(limits.maxConnections + limits.localReserve);
    // Accepts of one listener run one at a time: what is counted here stays counted until the
    // connection is listed (or the creation fails).
    // The local administrator (127.0.0.1) has no per-address cap: the internet cannot reach the
    // server from that address, and a local front end or load test can hold many connections.
    const bool local = address == htonl(INADDR_LOOPBACK);
    const size_t cap = size_t{limits.maxConnections} + (local ? limits.localReserve : 0);
    if (count_ >= cap || (!local && addressCounts_->Count(address) >= limits.perClient))
        return false;
    return addressCounts_->Add(address);
}

void CNetListener::RefuseConnection(int) {}

size_t CNetListener::CloseTimedOut(int64_t now) {
    const ConnectionLimits& limits = CNetwork::Limits();
    size_t closed = 0;
    // Listed connections are deleted only after their destroy step unlisted them under the
    // exclusive lock: while the shared lock is held, every listed one is whole.
    std::shared_lock<std::shared_mutex> guard(listenerLock);
    for (CNetConnection* connection = first_; connection; connection = connection->next_) {
        if (CSocket* socket = connection->TimedSocket(); socket && socket->CloseIfTimedOut(now, limits))
            ++closed;
    }
    return closed;
}

void CNetListener::Unlink(CNetConnection* connection) {
    if (connection->prev_)
        connection->prev_->next_ = connection->next_;
    else
        first_ = connection->next_;
    if (connection->next_)
        connection->next_->prev_ = connection->prev_;
    else
        last_ = connection->prev_;
    connection->prev_ = connection->next_ = nullptr;
    --count_;
    if (addressCounts_)
        addressCounts_->Remove(connection->peerAddress_);
}

CNetConnection* CNetListener::CreateConnection(int) { return nullptr; }
void CNetListener::Configure(CLoadConfig&) {}
void CNetListener::OnTimer() {}

int CNetListener::Start() {
    portRedirected = 0;
    int result = Listen();
    if (result == 0 && redirectIfIGD != 0)
        RedirectPort();
    return result;
}

bool CNetListener::RemoveConnection(CNetConnection* connection) {
    // Unlisted by its destroy step: no other thread reaches it any more (it is in no list), so
    // marking it free takes no lock; this is the path of every connection that ends.
    if (connection->owningListener == this &&
        connection->listState_.load(std::memory_order_relaxed) == CNetConnection::LIST_UNLISTED) {
        connection->listState_.store(CNetConnection::LIST_FREE, std::memory_order_relaxed);
        ReleasePending();
        return true;
    }
    bool wasListed = false;
    {
        std::unique_lock<std::shared_mutex> guard(listenerLock);
        if (connection->owningListener == this) {
            uint8_t state = connection->listState_.load();
            if (state == CNetConnection::LIST_LISTED) {
                Unlink(connection);
                wasListed = true;
                connection->listState_.store(CNetConnection::LIST_FREE);
            }
        }
    }
    // After the lock is released: the listener may be deleted as soon as its count drops.
    if (wasListed)
        ReleasePending();
    return wasListed;
}

int CNetListener::RedirectPort() {
    if (PortRedirector redirector = g_redirector.load())
        return redirector(*this);
    portRedirected = 0;
    MX_TRACE("Port redirection failed for TCP port %5d", static_cast<int>(port));
    return 1;
}

size_t CNetListener::ConnectionCount() {
    std::unique_lock<std::shared_mutex> guard(listenerLock);
    return count_;
}

// ---- CNetConnection ------------------------------------------------------------------------

CNetConnection::CNetConnection(CNetListener* listener) : owningListener(listener) {
    if (listener && t_creatingFor == listener)
        listState_.store(LIST_AWAITING);
}

CNetConnection::~CNetConnection() {
    if (owningListener && listState_.load() != LIST_FREE)
        owningListener->RemoveConnection(this);
}

bool CNetConnection::UnlistForDelete() {
    uint8_t state = listState_.load();
    if (!owningListener || state == LIST_FREE || state == LIST_UNLISTED)
        return true;
    CNetListener& listener = *owningListener;
    std::unique_lock<std::shared_mutex> guard(listener.listenerLock);
    state = listState_.load();
    if (state == LIST_AWAITING)
        return false;
    if (state == LIST_LISTED) {
        listener.Unlink(this);
        listState_.store(LIST_UNLISTED);
    }
    return true;
}

// ---- The process-wide list -----------------------------------------------------------------

void StartListeners() {
    netTimer.Start();
    for (CNetListener* listener : listeners)
        listener->Start();
}

void ConfigureListeners(CLoadConfig& config) {
    for (CNetListener* listener : listeners) {
        std::unique_lock<std::shared_mutex> guard(listener->listenerLock);
        listener->Configure(config);
    }
}

void StopListeners() {
    netTimer.Stop();
    for (CNetListener* listener : listeners)
        listener->RequestDestroy();
    listeners.clear();
}

}  // namespace marlox
