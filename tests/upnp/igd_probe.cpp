// Drives the process's gateway client from the command line, for the gateway tests that run
// it with `ip netns exec` inside network namespaces they create. It refuses to run in the
// host's network namespace: discovery sends SSDP multicast, which must never leave a private
// test network. MARLOX_HOST_NETNS names the host's namespace ("net:[...]"); without it the
// probe does not run.
//
//   igd_probe discover                                   discovery, then "igdStatus N"
//   igd_probe map CLIENT EXTPORT INTPORT PROTO           discovery, AddMapping, "result N"
//   igd_probe redirect PORT                              RedirectPortTo with the engine's
//                                                        routing query, "portRedirected N"
//   igd_probe listen PORT                                the engine's listener with
//                                                        redirectIfIGD on: Start, then
//                                                        "Start N portRedirected N"; then
//                                                        DiscoverIfNeeded (false),
//                                                        "igdStatus N"

#include "messages/Report.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "net/NetAddress.h"
#include "tests/upnp/PrivateNetwork.h"
#include "upnp/CIgdClient.h"
#include "upnp/RedirectPort.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace marlox;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: igd_probe discover | map CLIENT EXTPORT INTPORT PROTO"
                 " | redirect PORT | listen PORT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // The test that starts the probe names the host's namespace, read before it made its own.
    const char* host = std::getenv("MARLOX_HOST_NETNS");
    std::string why;
    if (!InPrivateNetworkNamespace(host != nullptr ? host : "", &why)) {
        std::fprintf(stderr, "igd_probe: refusing to run: %s\n", why.c_str());
        return 3;
    }
    InitTrace();
    if (argc < 2)
        return Usage();
    std::string command = argv[1];

    if (command == "discover" && argc == 2) {
        igdClient.DiscoverIfNeeded(false);
        std::printf("igdStatus %d\n", igdClient.GetIgdStatus());
    } else if (command == "map" && argc == 6) {
        igdClient.DiscoverIfNeeded(false);
        int result = igdClient.AddMapping(argv[2], argv[3], argv[4], argv[5]);
        std::printf("result %d\n", result);
    } else if (command == "redirect" && argc == 3) {
        int port = std::atoi(argv[2]);
        int result = RedirectPortTo(port, QueryInternetInterface);
        std::printf("\nportRedirected %d\n", result == 0 ? 1 : 0);
    } else if (command == "listen" && argc == 3) {
        if (CNetwork::Start() != 0) {
            std::fprintf(stderr, "igd_probe: the engine did not start\n");
            return 1;
        }
        InstallPortRedirector();
        auto* listener = new CNetListener(static_cast<uint16_t>(std::atoi(argv[2])), 0, "");
        listener->redirectIfIGD = 1;
        int result = listener->Start();
        std::printf("\nStart %d portRedirected %u\n", result, listener->portRedirected.load());
        std::fflush(stdout);
        listener->RequestDestroy();
        CNetwork::Stop();
        igdClient.DiscoverIfNeeded(false);
        std::printf("igdStatus %d\n", igdClient.GetIgdStatus());
    } else {
        return Usage();
    }
    std::fflush(stdout);
    return 0;
}
