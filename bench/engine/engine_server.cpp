// A fixed-response HTTP server built directly on the engine (CNetListener, CSocket), for load
// tests of the engine alone (bench/run.py --only engine). Every request head is answered with
// the same 13-byte body on a keep-alive connection.
//   engine_server <seconds> [port]   prints "port N", serves on 127.0.0.1 for that long
#include <arpa/inet.h>
#include <string.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "messages/MessageCatalog.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "net/CSocket.h"

namespace marlox {
namespace {

constexpr char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world!";

// Each connection alternates between one receive and one send: ReadMore, Received, Answer, Sent,
// then Answer or ReadMore again. No receive is started while a send is outstanding, so buffer_ and
// filled_ need no lock. An error or the end of the stream requests destruction instead of the next
// step.
class FixedConnection : public CSocket, public CNetConnection {
public:
    explicit FixedConnection(CNetListener* listener) : CNetConnection(listener) {}
    void RequestDestroy() override { CSocket::RequestDestroy(); }
    bool ReadyForDelete() override { return UnlistForDelete(); }
    void ReadMore() {
        // New bytes are appended to an incomplete head. There is always room here, because Answer
        // gives up on a full buffer and otherwise removes at least one head before sending.
        if (Recv(buffer_ + filled_, static_cast<uint32_t>(sizeof(buffer_) - filled_), &FixedConnection::Received) != 0)
            CSocket::RequestDestroy();
    }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0) {
            CSocket::RequestDestroy();
            return;
        }
        filled_ += bytes;
        Answer();
    }
    // Answers every complete head in the buffer (pipelined requests too) with one send.
    void Answer() {
        size_t answers = 0, used = 0;
        while (void* end = memmem(buffer_ + used, filled_ - used, "\r\n\r\n", 4)) {
            used = static_cast<size_t>(static_cast<char*>(end) - buffer_) + 4;
            // Heads beyond the limit stay buffered for Sent: of 20 pipelined heads, 16 are
            // answered now and 4 after the send completes.
            if (++answers == kMaxPipelined)
                break;
        }
        if (answers == 0) {
            // A full buffer without a blank line can never complete its head.
            if (filled_ == sizeof(buffer_))
                CSocket::RequestDestroy();
            else
                ReadMore();
            return;
        }
        // The answered heads are removed before the send starts, since Sent searches the buffer
        // for what is still unanswered.
        std::memmove(buffer_, buffer_ + used, filled_ - used);
        filled_ -= used;
        IoBuffer pieces[kMaxPipelined];
        // The size leaves out the array's terminating zero. All pieces share the one static
        // response, which outlives the send.
        for (size_t i = 0; i < answers; ++i)
            pieces[i] = {sizeof(kResponse) - 1, kResponse};
        if (SendBuffers(pieces, static_cast<int>(answers), &FixedConnection::Sent) != 0)
            CSocket::RequestDestroy();
    }
    void Sent(IoPacket*, uint64_t, bool failed) {
        if (failed)
            CSocket::RequestDestroy();
        else if (memmem(buffer_, filled_, "\r\n\r\n", 4))
            Answer();
        else
            ReadMore();
    }

private:
    static constexpr size_t kMaxPipelined = 16;
    char buffer_[4096];
    size_t filled_ = 0;
};

class FixedListener : public CNetListener {
public:
    explicit FixedListener(uint16_t port_) : CNetListener(port_, htonl(INADDR_LOOPBACK), "") {}
    CNetConnection* CreateConnection(int socket) override {
        auto* connection = new FixedConnection(this);
        // The socket is attached first because ReadMore starts a receive on it.
        connection->Attach(socket);
        connection->ReadMore();
        return connection;
    }
};

}  // namespace
}  // namespace marlox

int main(int argc, char** argv) {
    using namespace marlox;
    int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    // Port 0 lets the system choose a free port, which is why the bound port is printed below.
    uint16_t port = static_cast<uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0);
    InitCatalogs();
    if (CNetwork::Start() != 0)
        return 1;
    auto* listener = new FixedListener(port);
    listeners.push_back(listener);
    StartListeners();
    if (!listener->IsListening())
        return 1;
    std::printf("port %u\n", listener->BoundPort());
    // Standard output to a pipe is block buffered, so without the flush a script waiting for the
    // port would not see it in time.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    StopListeners();
    CNetwork::Stop();
    return 0;
}
