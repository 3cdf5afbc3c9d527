#pragma once
// Listeners. CListen owns a listening TCP socket and keeps exactly one accept in flight on
// it; CNetListener turns each accepted socket into a connection (CreateConnection) and keeps
// the list of the connections it made, holding one pendingCount for each and one for its
// accept cycle, so that it is deleted only after its last accept completed and its last
// connection was deleted. CNetConnection is the interface by which a listener knows its
// connections. `listeners` is the process-wide list the shell and the timer act on.
//
// Threads: accept completions run on workers, one at a time per listener. The connection
// list changes only under the listener lock (taken exclusively). Listen/Start of one listener
// must not overlap and must not be called with its listener lock held: a restart waits for
// the cancelled accept of the previous socket to complete before it posts the new one.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/FileDescriptor.h"
#include "net/AddressCounts.h"
#include "net/CAsyncIO.h"

namespace marlox {

class CLoadConfig;
class CNetConnection;
class CSocket;

class CListen : public CAsyncIO {
public:
    // The accept packet: the engine record followed by the socket of the accepted connection
    // until a connection takes it (closed by the packet otherwise).
    struct AcceptPacket : IoPacket {
        FileDescriptor preparedSocket;
    };

    // port: host order (0 lets the system choose; see BoundPort). bindAddress: IPv4 address
    // in network order, 0 for all interfaces.
    CListen(uint16_t port, uint32_t bindAddress, const std::string& name);
    ~CListen() override;

    // Closes the listening socket (the pending accept then completes with failed = true and
    // ends the cycle), then the CAsyncIO version.
    void RequestDestroy() override;
    // Called for every accept completion (the accepted socket has TCP_NODELAY, inherited from
    // the listening socket); the CListen version does nothing. Returns 0.
    virtual int OnAccept(int socket, bool failed);

    // Opens the listening socket (SO_REUSEADDR, TCP_NODELAY, TCP_DEFER_ACCEPT when deferAccept is
    // set, backlog SOMAXCONN) and posts the first accept:
    // 0, ERR_CANNOT_CREATE_SERVER or ERR_PORT_ALREADY_USED (reported as well).
    int Listen();
    // Closes the listening socket and any accepted socket not handed over. Used before a
    // port change; the next Listen opens the new port.
    void CloseSockets();
    bool IsListening() const { return listenSocket_.load(std::memory_order_acquire) != 0; }
    // The port the socket is bound to (differs from port when port is 0); 0 when closed.
    uint16_t BoundPort() const;

    // Set before Listen by a listener whose clients speak first: the accept of a connection
    // waits (TCP_DEFER_ACCEPT) until its first bytes are there, or for about
    // kDeferAcceptSeconds, after which a silent connection is accepted all the same.
    bool deferAccept = false;
    static constexpr int kDeferAcceptSeconds = 1;

    // Changed by the settings operation on a worker while the main thread reads it (the start's
    // address lines, the service status).
    std::atomic<uint16_t> port;
    uint32_t bindAddress;
    std::string name;

protected:
    void AcceptCompleted(IoPacket* packet, uint64_t bytes, bool failed);

    unsigned char acceptAddresses[64] = {};  // local (0..31) and peer (32..63) sockaddr_in
    AcceptPacket acceptPacket;

private:
    int StartAccept();                       // 0 started, -1 listening socket closed
    std::atomic<uint64_t> listenSocket_{0};  // engine handle, 0 when closed
};

class CNetListener : public CListen {
public:
    CNetListener(uint16_t port, uint32_t bindAddress, const std::string& name);
    ~CNetListener() override;

    // Under the listener lock, RequestDestroy of every connection in list order; then the
    // CListen version. Connections accepted while it runs are destroyed as they are listed.
    void RequestDestroy() override;
    // CListen's part; then, unless failed, the admission (ConnectionLimits: connections of the
    // peer's address and of the listener; a refused socket gets a short 503 answer and is
    // closed), CreateConnection and append the connection.
    int OnAccept(int socket, bool failed) override;
    // Makes the connection for an accepted socket, starts its first receive, and returns it;
    // or returns null without having taken the socket (the listener closes it then). Runs on
    // a worker without the listener lock. The base returns null.
    virtual CNetConnection* CreateConnection(int socket);
    // Called for an accepted socket that a limit refuses, before the listener closes it; may
    // write a short answer without blocking. The base writes nothing.
    virtual void RefuseConnection(int socket);
    // Reads or writes the listener's settings (direction from config); called by
    // ConfigureListeners with the listener lock held. The base does nothing.
    virtual void Configure(CLoadConfig& config);
    // The once-a-second tick, on the timer thread, without the listener lock.
    virtual void OnTimer();
    // Closes the socket of every connection over its time limit at now (engine clock), under
    // the shared listener lock; returns how many. The engine timer calls it before OnTimer.
    size_t CloseTimedOut(int64_t now);

    // Clears portRedirected, Listen, and when that succeeded and redirectIfIGD is set,
    // RedirectPort. Returns the result of Listen.
    int Start();
    // Called by the destructor of CNetConnection. True when the connection was in the list.
    bool RemoveConnection(CNetConnection* connection);
    // Asks the port redirector (set by the UPnP client, SetPortRedirector) to forward port:
    // 0 success, 1 failure; sets portRedirected. Without a redirector it fails.
    int RedirectPort();

    size_t ConnectionCount();

    // The listener lock: connection list here; session table and settings in derived classes.
    std::shared_mutex listenerLock;
    // Settings read by requests on any worker while the administration service, the start and
    // the save change them: single values, read and written atomically.
    std::atomic<uint32_t> portRedirected{0};
    std::atomic<uint32_t> redirectIfIGD{0};

private:
    friend class CNetConnection;
    // Counts a connection of address when the limits admit it (takes the listener lock).
    bool Admit(uint32_t address);
    // Takes connection out of the list and the address counts (listener lock held).
    void Unlink(CNetConnection* connection);

    CNetConnection* first_ = nullptr;  // connection list, creation order, under listenerLock
    CNetConnection* last_ = nullptr;
    size_t count_ = 0;
    // Listed connections per peer address, under listenerLock; made by the first admission.
    std::unique_ptr<AddressCounts> addressCounts_;
    bool closing_ = false;  // RequestDestroy ran, under listenerLock
};

// The redirection operation of the UPnP client: returns 0 when the listener's port was
// forwarded, 1 otherwise.
using PortRedirector = int (*)(CNetListener& listener);
void SetPortRedirector(PortRedirector redirector);

class CNetConnection {
public:
    // listener: the owner that will list this connection (may be null for a free-standing
    // connection).
    explicit CNetConnection(CNetListener* listener);
    // Removes the connection from its listener (RemoveConnection).
    virtual ~CNetConnection();
    CNetConnection(const CNetConnection&) = delete;
    CNetConnection& operator=(const CNetConnection&) = delete;
    // The base does nothing; a connection class routes it to its CAsyncIO RequestDestroy.
    virtual void RequestDestroy() {}
    // The socket whose time limits the listener's tick checks; the base has none.
    virtual CSocket* TimedSocket() { return nullptr; }

    CNetListener* const owningListener;

protected:
    // Before the destroy step deletes a connection it takes it out of the list (so the
    // listener never calls into an object being destroyed); false while the listener has
    // not listed it yet (the destroy step waits then). A connection class answers its
    // CAsyncIO::ReadyForDelete with it:
    //     bool ReadyForDelete() override { return UnlistForDelete(); }
    bool UnlistForDelete();

private:
    friend class CNetListener;
    // LIST_FREE: not made by CreateConnection; LIST_AWAITING: made by CreateConnection, not yet
    // appended; LIST_LISTED: in the list; LIST_UNLISTED: taken out by its destroy step.
    enum ListState : uint8_t { LIST_FREE = 0, LIST_AWAITING, LIST_LISTED, LIST_UNLISTED };

    CNetConnection* prev_ = nullptr;
    CNetConnection* next_ = nullptr;
    uint32_t peerAddress_ = 0;  // network order; counted in the listener's AddressCounts
    std::atomic<uint8_t> listState_{LIST_FREE};
};

// The process-wide list of listeners. Changed only before StartListeners and after
// StopListeners (the timer walks it without a lock in between).
extern std::vector<CNetListener*> listeners;

// Starts the engine timer, then Start of every listener in list order.
void StartListeners();
// For every listener in list order: listener lock, Configure(config), unlock.
void ConfigureListeners(CLoadConfig& config);
// Stops the engine timer (waiting for a tick in progress), RequestDestroy of every listener,
// then empties the list.
void StopListeners();

}  // namespace marlox
