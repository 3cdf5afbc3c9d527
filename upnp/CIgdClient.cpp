#include "upnp/CIgdClient.h"

#include "base/FileDescriptor.h"
#include "messages/Report.h"

#include <miniupnpc/upnpcommands.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace marlox {

namespace {

// How long a discovery waits for answers, in milliseconds.
constexpr int kDiscoveryDelayMs = 2000;
// Hop limit of the SSDP search: the gateway is on the local network.
constexpr unsigned char kDiscoveryTtl = 2;

void WriteStderr(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// Points descriptor 2 at /dev/null for its lifetime and restores it after. Holders are
// serialised by the client's lock.
class StderrSilencer {
public:
    StderrSilencer() {
        std::fflush(stderr);
        saved_.Reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
        const FileDescriptor null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (saved_.IsOpen() && null.IsOpen())
            ::dup2(null.Get(), STDERR_FILENO);
    }
    ~StderrSilencer() {
        std::fflush(stderr);
        if (saved_.IsOpen())
            ::dup2(saved_.Get(), STDERR_FILENO);
    }
    StderrSilencer(const StderrSilencer&) = delete;
    StderrSilencer& operator=(const StderrSilencer&) = delete;

    // One of the client's own texts, to the real standard error.
    void Write(const char* text) const {
        if (!saved_.IsOpen()) {
            WriteStderr(text);
            return;
        }
        ssize_t ignored = ::write(saved_.Get(), text, std::strlen(text));
        (void)ignored;
    }

private:
    FileDescriptor saved_;  // the real standard error, restored and closed by the destructor
};

}  // namespace

CIgdClient igdClient;

CIgdClient::CIgdClient() = default;

CIgdClient::~CIgdClient() {
    // FreeUPNPUrls frees and clears each URL; on a record that was never filled every pointer
    // is null and nothing happens.
    FreeUPNPUrls(&urls_);
    if (deviceList_ != nullptr)
        freeUPNPDevlist(deviceList_);
    deviceList_ = nullptr;
}

void CIgdClient::Discover() {
    std::lock_guard<std::mutex> guard(lock_);
    StderrSilencer silencer;

    if (deviceList_ != nullptr) {
        freeUPNPDevlist(deviceList_);
        deviceList_ = nullptr;
    }

    int error = 0;
    deviceList_ = upnpDiscover(kDiscoveryDelayMs, multicastInterface_, discoveryDaemonPath_, UPNP_LOCAL_PORT_ANY, 0,
                               kDiscoveryTtl, &error);
    if (deviceList_ == nullptr) {
        MX_TRACE("No IGD UPnP Device found on the network !\n");
        return;
    }

    MX_TRACE("List of UPNP devices found on the network :\n");
    for (const UPNPDev* device = deviceList_; device != nullptr; device = device->pNext)
        MX_TRACE(" desc: %s\n st: %s\n\n", device->descURL, device->st);

    // The validation fills the URL record anew: the strings of a previous validation would
    // otherwise be lost.
    FreeUPNPUrls(&urls_);
    std::memset(&urls_, 0, sizeof(urls_));
    std::memset(&data_, 0, sizeof(data_));
    std::memset(lanAddress_, 0, sizeof(lanAddress_));
    int status = UPNP_GetValidIGD(deviceList_, &urls_, &data_, lanAddress_, sizeof(lanAddress_));
    igdStatus.store(status, std::memory_order_release);

    const char* controlUrl = urls_.controlURL != nullptr ? urls_.controlURL : "";
    switch (status) {
        case 1:
            MX_TRACE("Found valid IGD : %s\n", controlUrl);
            break;
        case 2:
            MX_TRACE("Found a (not connected?) IGD : %s\n", controlUrl);
            MX_TRACE("Trying to continue anyway\n");
            break;
        case 3:
            MX_TRACE("UPnP device found. Is it an IGD ? : %s\n", controlUrl);
            MX_TRACE("Trying to continue anyway\n");
            break;
        default:
            if (status <= 0) {
                silencer.Write("No valid UPNP Internet Gateway Device found.\n");
                return;
            }
            MX_TRACE("Found device (igd ?) : %s\n", controlUrl);
            MX_TRACE("Trying to continue anyway\n");
            break;
    }
    MX_TRACE("Local LAN ip address : %s\n", lanAddress_);
}

void CIgdClient::DiscoverIfNeeded(bool force) {
    if (force || GetIgdStatus() <= 0)
        Discover();
}

int CIgdClient::AddMapping(const char* internalClient, const char* externalPort, const char* internalPort,
                           const char* protocol) {
    std::lock_guard<std::mutex> guard(lock_);

    if (internalClient == nullptr || externalPort == nullptr || internalPort == nullptr || protocol == nullptr) {
        WriteStderr("Wrong arguments\n");
        return 1;
    }
    if (std::strcmp(protocol, "TCP") != 0 && std::strcmp(protocol, "UDP") != 0) {
        WriteStderr("invalid protocol\n");
        return 1;
    }

    StderrSilencer silencer;
    // Without a validated gateway the URL record is empty; the library refuses each call
    // with an error code, which ends the mapping below.
    const char* controlUrl = urls_.controlURL;
    const char* serviceType = data_.first.servicetype;

    char externalAddress[16] = {};
    UPNP_GetExternalIPAddress(controlUrl, serviceType, externalAddress);
    {
        // The text comes from a device on the network: it is kept only when it is an address.
        in_addr parsed{};
        std::lock_guard<std::mutex> addressGuard(addressLock_);
        externalAddress_ = inet_pton(AF_INET, externalAddress, &parsed) == 1 ? externalAddress : "";
    }
    if (externalAddress[0] != '\0')
        MX_TRACE("ExternalIPAddress = %s\n", externalAddress);
    else
        MX_TRACE("GetExternalIPAddress failed.\n");

    int code = UPNP_AddPortMapping(controlUrl, serviceType, externalPort, internalPort, internalClient, nullptr,
                                   protocol, nullptr, nullptr);
    if (code != UPNPCOMMAND_SUCCESS) {
        MX_TRACE("AddPortMapping(%s, %s, %s) failed with code %d\n", externalPort, internalPort, internalClient, code);
        return 1;
    }

    char answeredClient[16] = {};
    char answeredPort[6] = {};
    code = UPNP_GetSpecificPortMappingEntry(controlUrl, serviceType, externalPort, protocol, nullptr, answeredClient,
                                            answeredPort, nullptr, nullptr, nullptr);
    if (code != UPNPCOMMAND_SUCCESS) {
        MX_TRACE("GetSpecificPortMappingEntry() failed with code %d\n", code);
        return 1;
    }

    if (answeredClient[0] != '\0') {
        MX_TRACE("InternalIP:Port = %s:%s\n", answeredClient, answeredPort);
        MX_TRACE("external %s:%s %s is redirected to internal %s:%s\n", externalAddress, externalPort, protocol,
                 answeredClient, answeredPort);
    }
    return 0;
}

std::string CIgdClient::ExternalAddress() const {
    std::lock_guard<std::mutex> guard(addressLock_);
    return externalAddress_;
}

}  // namespace marlox
