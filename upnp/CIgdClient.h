#pragma once
// The process's one UPnP Internet Gateway Device client: discovery of the gateway on the
// local network and the port-mapping requests sent to it, through miniupnpc.
//
// Every call that talks to the network blocks its caller: a discovery waits up to 2000 ms
// for answers plus the time of the device-description requests, and each mapping request is
// a synchronous HTTP exchange with the gateway. Discover and AddMapping hold the client's
// lock for their whole duration, so they may be called from any thread (the listener's start
// on the main thread, administration operations on worker threads) and run one at a time.
//
// Discovery sends SSDP multicast on the local network: nothing in the test suite may call
// Discover, DiscoverIfNeeded or AddMapping's network part outside a private network
// namespace.
//
// miniupnpc prints its own socket errors on standard error ("sendto: Network is unreachable"
// when the machine has no network). Those are not the server's reports: while a library call
// runs, descriptor 2 points at /dev/null, and the client's own texts go to the real standard
// error. A text that another thread writes to descriptor 2 in that time is lost with them.

#include <miniupnpc/miniupnpc.h>

#include <atomic>
#include <mutex>
#include <string>

namespace marlox {

class CIgdClient {
public:
    // Everything empty, igdStatus 0. Talks to nobody.
    CIgdClient();
    // Releases the gateway URLs and the device list of the last discovery.
    ~CIgdClient();
    CIgdClient(const CIgdClient&) = delete;
    CIgdClient& operator=(const CIgdClient&) = delete;

    // Discovers UPnP devices (2000 ms) and validates the gateway among them, under the lock.
    // When no device answers, igdStatus and the gateway records keep their values.
    void Discover();
    // Runs Discover when force is true or when no gateway has been validated yet.
    void DiscoverIfNeeded(bool force);
    // Asks the gateway to forward externalPort to internalClient:internalPort for protocol
    // ("TCP" or "UDP", upper case) and reads the mapping back. Returns 0 when the mapping was
    // added and read back, 1 otherwise. The texts are sent as they are.
    int AddMapping(const char* internalClient, const char* externalPort, const char* internalPort,
                   const char* protocol);

    // Result of the last gateway validation: 1 connected IGD, 2 IGD not connected, 3 a UPnP
    // device that may not be an IGD, 0 or below no usable device (0 until a discovery found
    // devices). Read without the lock.
    int GetIgdStatus() const { return igdStatus.load(std::memory_order_acquire); }

    // The internet address the gateway gave at the last mapping request, empty when it gave
    // none. Does not wait for a discovery or a mapping in progress.
    std::string ExternalAddress() const;

private:
    std::mutex lock_;
    UPNPDev* deviceList_ = nullptr;  // owned; freed before the next discovery and at the end
    char lanAddress_[16] = {};
    std::atomic<int> igdStatus{0};
    const char* multicastInterface_ = nullptr;   // none: the system's choice
    const char* discoveryDaemonPath_ = nullptr;  // none: the library's default socket
    UPNPUrls urls_ = {};                         // owned strings; freed by FreeUPNPUrls
    IGDdatas data_ = {};
    mutable std::mutex addressLock_;  // guards externalAddress_ only
    std::string externalAddress_;
};

// The one client of the process, alive from before main until process end.
extern CIgdClient igdClient;

}  // namespace marlox
