// A CHTTP server for load tests: answers GET /page with a small page (200, text/html), GET
// /missing with 404 and everything else through the base class, on 127.0.0.1 only. Prints
// "port N" once it listens and stops by itself after the given number of seconds.
//   http_bench_server [seconds=30] [port=0]

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "http/CHTTP.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CListen.h"
#include "net/CNetwork.h"

namespace marlox {
namespace {

const std::string kPage =
    "<html><head><title>Marlox</title></head><body><p>A small page for the load test.</p></body></html>\n";

class BenchConnection : public CHTTP, public CNetConnection {
public:
    explicit BenchConnection(CNetListener* listener) : CNetConnection(listener) {}
    void RequestDestroy() override { CHTTP::RequestDestroy(); }
    bool ReadyForDelete() override { return UnlistForDelete(); }

protected:
    void handle_command() override {
        if (request.path == "/missing") {
            send_not_found();
        } else {
            // kPage is constant, so it stays unchanged until the send completes.
            send_text(kPage.data(), static_cast<uint32_t>(kPage.size()));
        }
    }
};

class BenchListener : public CNetListener {
public:
    explicit BenchListener(uint16_t listenPort) : CNetListener(listenPort, htonl(INADDR_LOOPBACK), "bench") {}
    CNetConnection* CreateConnection(int socket) override {
        auto* connection = new BenchConnection(this);
        connection->Attach(socket);
        connection->read_next_request();
        return connection;
    }
};

}  // namespace
}  // namespace marlox

int main(int argc, char** argv) {
    using namespace marlox;
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int port = argc > 2 ? std::atoi(argv[2]) : 0;
    InitTrace();
    InitCatalogs();
    if (CNetwork::Start() != 0)
        return 1;
    auto* listener = new BenchListener(static_cast<uint16_t>(port));
    if (listener->Listen() != 0) {
        listener->RequestDestroy();
        CNetwork::Stop();
        return 1;
    }
    std::printf("port %u\n", listener->BoundPort());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    listener->RequestDestroy();
    CNetwork::Stop();
    return 0;
}
