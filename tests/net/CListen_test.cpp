#include "net/CListen.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ResultCodes.h"
#include "net/CSocket.h"
#include "net/CTimer.h"
#include "tests/net/NetTestSupport.h"

namespace marlox {
namespace {

using test::EngineTest;
using test::Fd;
using test::WaitFor;

constexpr char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\nHello, world!";
constexpr size_t kResponseLength = sizeof(kResponse) - 1;

struct Events {
    std::atomic<int> connectionDestroyRequests{0};
    std::atomic<int> connectionsDeleted{0};
    std::atomic<int> listenersDeleted{0};
    std::atomic<int> connectionsDeletedWhenListenerDeleted{-1};
};

// A keep-alive connection that answers every request head with a fixed response.
class FixedConnection : public CSocket, public CNetConnection {
public:
    FixedConnection(CNetListener* listener, Events* events) : CNetConnection(listener), events_(events) {}
    ~FixedConnection() override { events_->connectionsDeleted.fetch_add(1); }
    void RequestDestroy() override {
        events_->connectionDestroyRequests.fetch_add(1);
        CSocket::RequestDestroy();
    }
    bool ReadyForDelete() override { return UnlistForDelete(); }
    void ReadMore() {
        if (Recv(buffer_ + filled_, static_cast<uint32_t>(sizeof(buffer_) - filled_), &FixedConnection::Received) != 0)
            CSocket::RequestDestroy();
    }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0) {
            CSocket::RequestDestroy();
            return;
        }
        filled_ += bytes;
        void* end = memmem(buffer_, filled_, "\r\n\r\n", 4);
        if (!end) {
            if (filled_ == sizeof(buffer_))
                CSocket::RequestDestroy();
            else
                ReadMore();
            return;
        }
        if (beforeAnswer)
            beforeAnswer();
        size_t used = static_cast<size_t>(static_cast<char*>(end) - buffer_) + 4;
        std::memmove(buffer_, buffer_ + used, filled_ - used);
        filled_ -= used;
        if (Send(kResponse, kResponseLength, &FixedConnection::Sent) != 0)
            CSocket::RequestDestroy();
    }
    void Sent(IoPacket*, uint64_t, bool failed) {
        if (failed)
            CSocket::RequestDestroy();
        else
            ReadMore();
    }
    std::function<void()> beforeAnswer;  // runs on the worker before each answer

private:
    Events* events_;
    char buffer_[4096];
    size_t filled_ = 0;
};

class FixedListener : public CNetListener {
public:
    FixedListener(uint16_t port_, Events* events) : CNetListener(port_, 0, ""), events_(events) {}
    ~FixedListener() override {
        events_->connectionsDeletedWhenListenerDeleted.store(events_->connectionsDeleted.load());
        events_->listenersDeleted.fetch_add(1);
    }
    CNetConnection* CreateConnection(int socket) override {
        int noDelay = 0;
        socklen_t length = sizeof(noDelay);
        ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
        noDelayAtAccept.store(noDelay);
        auto* connection = new FixedConnection(this, events_);
        connection->Attach(socket);
        connection->ReadMore();
        return connection;
    }
    void OnTimer() override { ticks.fetch_add(1); }
    std::atomic<int> ticks{0};
    std::atomic<int> noDelayAtAccept{-1};  // TCP_NODELAY of the last accepted socket

private:
    Events* events_;
};

// Listener tests: the events outlive every listener and connection (the fixture waits for
// them all to be deleted before it goes).
class ListenerTest : public EngineTest {
protected:
    Events events;
};

bool Exchange(int fd) {
    static const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (!test::WriteAll(fd, request, sizeof(request) - 1))
        return false;
    char got[kResponseLength];
    return test::ReadAll(fd, got, sizeof(got)) && std::memcmp(got, kResponse, sizeof(got)) == 0;
}

uint16_t FreePort() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = test::Loopback(0);
    socklen_t length = sizeof(a);
    ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

TEST_F(ListenerTest, ListenerAnswersAndKeepsConnectionsAlive) {
    auto* listener = new FixedListener(0, &events);
    ASSERT_EQ(listener->Start(), 0);
    EXPECT_EQ(listener->pendingCount.load(), 1);
    Fd client = test::Connect(listener->BoundPort());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(Exchange(client.Get()));
    EXPECT_EQ(listener->ConnectionCount(), 1u);
    EXPECT_EQ(listener->noDelayAtAccept.load(), 1);
    EXPECT_EQ(listener->pendingCount.load(), 2);
    client.Reset();
    EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return listener->pendingCount.load() == 1; }));
    listener->RequestDestroy();
}

// A listener that defers its accepts; each connection notes how many bytes its socket held
// when it was made.
class DeferringListener : public FixedListener {
public:
    explicit DeferringListener(Events* events) : FixedListener(0, events) { deferAccept = true; }
    CNetConnection* CreateConnection(int socket) override {
        int waiting = -1;
        ::ioctl(socket, FIONREAD, &waiting);
        readableAtAccept.store(waiting);
        return FixedListener::CreateConnection(socket);
    }
    std::atomic<int> readableAtAccept{-1};
};

TEST_F(ListenerTest, DeferredAcceptWaitsForTheRequestOfAClientThatSendsLate) {
    auto* listener = new DeferringListener(&events);
    ASSERT_EQ(listener->Start(), 0);
    Fd client = test::Connect(listener->BoundPort());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener->ConnectionCount(), 0u);
    ASSERT_TRUE(Exchange(client.Get()));
    EXPECT_GT(listener->readableAtAccept.load(), 0);  // the first receive found the request
    ASSERT_TRUE(Exchange(client.Get()));
    listener->RequestDestroy();
}

TEST_F(ListenerTest, DeferredAcceptStillTakesASilentClientAndServesItsLaterRequest) {
    auto* listener = new DeferringListener(&events);
    ASSERT_EQ(listener->Start(), 0);
    Fd client = test::Connect(listener->BoundPort());
    // Accepted once the deferral runs out, with nothing to read: its first receive waits.
    ASSERT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 1; }));
    EXPECT_EQ(listener->readableAtAccept.load(), 0);
    ASSERT_TRUE(Exchange(client.Get()));
    listener->RequestDestroy();
}

// The first connection is made only once a second client waits in the backlog, and its
// request's handler then blocks (a slow disk, say): the second must still be accepted and
// answered by another worker meanwhile.
class BlockingFirstListener : public FixedListener {
public:
    explicit BlockingFirstListener(Events* events) : FixedListener(0, events) {}
    CNetConnection* CreateConnection(int socket) override {
        const bool first = made_.fetch_add(1) == 0;
        std::unique_lock<std::mutex> guard(lock_);
        if (first)
            changed_.wait_for(guard, std::chrono::seconds(10), [&] { return secondWaits_; });
        auto* connection = static_cast<FixedConnection*>(FixedListener::CreateConnection(socket));
        if (first)
            connection->beforeAnswer = [this] {
                std::unique_lock<std::mutex> held(lock_);
                blocked_ = true;
                changed_.notify_all();
                changed_.wait_for(held, std::chrono::seconds(20), [&] { return released_; });
            };
        return connection;
    }
    void SecondWaits() { Set(secondWaits_); }
    void Release() { Set(released_); }
    bool WaitBlocked() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return blocked_; });
    }

private:
    void Set(bool& flag) {
        std::lock_guard<std::mutex> guard(lock_);
        flag = true;
        changed_.notify_all();
    }
    std::atomic<int> made_{0};
    std::mutex lock_;
    std::condition_variable changed_;
    bool secondWaits_ = false;
    bool blocked_ = false;
    bool released_ = false;
};

TEST_F(ListenerTest, AConnectionWaitingInTheBacklogIsServedWhileTheLastOnesHandlerBlocks) {
    auto* listener = new BlockingFirstListener(&events);
    ASSERT_EQ(listener->Start(), 0);
    static const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    Fd first = test::Connect(listener->BoundPort());
    ASSERT_TRUE(test::WriteAll(first.Get(), request, sizeof(request) - 1));
    Fd second = test::Connect(listener->BoundPort());  // in the backlog once connect returns
    ASSERT_TRUE(second.Get() >= 0);
    listener->SecondWaits();
    ASSERT_TRUE(listener->WaitBlocked());
    // The first handler blocks for up to 20 s: an answer within 5 s came from another worker.
    ASSERT_TRUE(test::WriteAll(second.Get(), request, sizeof(request) - 1));
    pollfd readable{second.Get(), POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 5000), 1);
    listener->Release();
    char answer[kResponseLength];
    ASSERT_TRUE(test::ReadAll(second.Get(), answer, sizeof(answer)));
    EXPECT_EQ(std::memcmp(answer, kResponse, sizeof(answer)), 0);
    char got[kResponseLength];
    ASSERT_TRUE(test::ReadAll(first.Get(), got, sizeof(got)));
    listener->RequestDestroy();
}

TEST_F(ListenerTest, PortInUseFailsAndLeavesTheListenerClosed) {
    auto* first = new FixedListener(0, &events);
    ASSERT_EQ(first->Start(), 0);
    auto* second = new FixedListener(first->BoundPort(), &events);
    test::CapturedOutput output(false);
    int result = second->Start();
    std::string text = output.Take();
    EXPECT_TRUE(result == ERR_CANNOT_CREATE_SERVER || result == ERR_PORT_ALREADY_USED) << result;
    EXPECT_FALSE(second->IsListening());
    EXPECT_EQ(second->pendingCount.load(), 0);
    char expected[128];
    std::snprintf(expected, sizeof(expected), CoreCatalog.GetMessage(CoreMsg::ERR_NOT_FOUND), result);
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    second->RequestDestroy();
    first->RequestDestroy();
}

TEST_F(ListenerTest, DestroyedListenerEndsItsThreeConnectionsFirst) {
    auto* listener = new FixedListener(0, &events);
    ASSERT_EQ(listener->Start(), 0);
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(test::Connect(listener->BoundPort()));
        ASSERT_TRUE(Exchange(clients.back().Get()));
    }
    ASSERT_EQ(listener->ConnectionCount(), 3u);
    EXPECT_EQ(listener->pendingCount.load(), 4);
    listener->RequestDestroy();
    for (Fd& client : clients)
        EXPECT_TRUE(test::SeesClose(client.Get()));
    ASSERT_TRUE(WaitFor([&] { return events.listenersDeleted.load() == 1; }));
    EXPECT_EQ(events.connectionDestroyRequests.load(), 3);
    EXPECT_EQ(events.connectionsDeleted.load(), 3);
    EXPECT_EQ(events.connectionsDeletedWhenListenerDeleted.load(), 3);
}

TEST_F(ListenerTest, RemoveConnectionOfAnUnlistedConnectionIsFalse) {
    auto* listener = new FixedListener(0, &events);
    {
        CNetConnection stranger(nullptr);
        EXPECT_FALSE(listener->RemoveConnection(&stranger));
    }
    EXPECT_EQ(listener->pendingCount.load(), 0);
    listener->RequestDestroy();
}

TEST_F(ListenerTest, RestartOnAnotherPortAndBack) {
    uint16_t first = FreePort(), second = FreePort();
    ASSERT_NE(first, second);
    auto* listener = new FixedListener(first, &events);
    ASSERT_EQ(listener->Start(), 0);
    Fd kept = test::Connect(first);
    ASSERT_TRUE(Exchange(kept.Get()));
    for (uint16_t port : {second, first, second}) {
        listener->CloseSockets();
        listener->port = port;
        ASSERT_EQ(listener->Start(), 0);
        EXPECT_EQ(listener->BoundPort(), port);
        uint16_t other = port == first ? second : first;
        EXPECT_LT(test::Connect(other).Get(), 0);  // the old port is closed
        Fd client = test::Connect(port);
        ASSERT_TRUE(Exchange(client.Get()));
        // One accept in flight plus the connections: the cancelled accept released only its
        // own count.
        EXPECT_TRUE(WaitFor(
            [&] { return listener->pendingCount.load() == 1 + static_cast<int>(listener->ConnectionCount()); }));
    }
    ASSERT_TRUE(Exchange(kept.Get()));  // a connection survives the port changes
    // A restart from a worker (as the administration does it) while the accept is pending.
    struct Restarter : CAsyncIO {
        FixedListener* target;
        uint16_t port;
        std::atomic<int> result{-1};
        void Run(IoPacket* packet, uint64_t, bool) {
            target->port = port;
            result = target->Start();
            delete packet;
            pendingCount.fetch_sub(1);
        }
    };
    auto* restarter = new Restarter();
    restarter->target = listener;
    restarter->port = first;
    restarter->pendingCount.fetch_add(1);
    CNetwork::PostPacket(restarter, IoHandlerOf(&Restarter::Run), nullptr);
    ASSERT_TRUE(WaitFor([&] { return restarter->result.load() != -1; }));
    EXPECT_EQ(restarter->result.load(), 0);
    Fd client = test::Connect(first);
    ASSERT_TRUE(Exchange(client.Get()));
    restarter->RequestDestroy();
    listener->RequestDestroy();
}

TEST_F(ListenerTest, TimerTicksListenersUntilStopListeners) {
    auto* listener = new FixedListener(0, &events);
    listeners.push_back(listener);
    StartListeners();
    EXPECT_TRUE(listener->IsListening());
    EXPECT_TRUE(WaitFor([&] { return listener->ticks.load() >= 1; }, std::chrono::milliseconds(5000)));
    StopListeners();
    EXPECT_TRUE(listeners.empty());
    EXPECT_FALSE(netTimer.IsRunning());
    EXPECT_TRUE(WaitFor([&] { return events.listenersDeleted.load() == 1; }));
}

// ---- Load ------------------------------------------------------------------------------------

TEST_F(ListenerTest, ManyKeepAliveClientsForSeconds) {
    CNetwork::Limits().perClient = 1024;  // all 256 come from 127.0.0.1
    auto* listener = new FixedListener(0, &events);
    ASSERT_EQ(listener->Start(), 0);
    const int kClients = 256;
    uint16_t port = listener->BoundPort();
    std::vector<Fd> clients;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(test::Connect(port));
        ASSERT_GE(clients.back().Get(), 0);
        ::fcntl(clients.back().Get(), F_SETFL, O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients.back().Get(), &event);
    }
    static const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<size_t> got(kClients, 0);
    std::vector<int> answers(kClients, 0);
    for (Fd& client : clients)
        ASSERT_TRUE(test::WriteAll(client.Get(), request, sizeof(request) - 1));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    long total = 0;
    bool broken = false;
    epoll_event events_[64];
    while (std::chrono::steady_clock::now() < end && total < 2000000) {
        int n = ::epoll_wait(ep, events_, 64, 1000);
        if (n <= 0) {
            broken = true;  // nobody answered for a second
            break;
        }
        for (int e = 0; e < n; ++e) {
            int i = static_cast<int>(events_[e].data.u32);
            char buffer[4096];
            ssize_t r = ::recv(clients[i].Get(), buffer, sizeof(buffer), 0);
            if (r <= 0)
                continue;
            got[i] += static_cast<size_t>(r);
            while (got[i] >= kResponseLength) {
                got[i] -= kResponseLength;
                ++answers[i];
                ++total;
                test::WriteAll(clients[i].Get(), request, sizeof(request) - 1);
            }
        }
    }
    ::close(ep);
    EXPECT_FALSE(broken);
    EXPECT_GT(*std::min_element(answers.begin(), answers.end()), 0);
    EXPECT_EQ(listener->ConnectionCount(), static_cast<size_t>(kClients));
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 0; }));
    listener->RequestDestroy();
}

// Out of descriptors, accepted connections wait in the backlog: the engine neither spins on the
// failing accept nor forgets them, and serves them once descriptors are back, with no new
// connection needed to wake it.
TEST_F(ListenerTest, OutOfDescriptorsConnectionsWaitWithoutSpinningUntilDescriptorsReturn) {
    auto* listener = new FixedListener(0, &events);
    ASSERT_EQ(listener->Start(), 0);
    sockaddr_in address = test::Loopback(listener->BoundPort());
    constexpr int kClients = 3;
    std::vector<Fd> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval limit{5, 0};
        ::setsockopt(clients.back().Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }
    auto exhausted = std::make_unique<test::NoFreeDescriptors>();
    static const char request[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (Fd& client : clients) {
        EXPECT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_TRUE(test::WriteAll(client.Get(), request, sizeof(request) - 1));
    }
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(listener->ConnectionCount(), 0u);
    exhausted.reset();
    auto micros = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    // Four workers retrying without pause would burn the whole half second on each core.
    EXPECT_LT(micros(after) - micros(before), 200000L);
    for (Fd& client : clients) {
        char got[kResponseLength];
        ASSERT_TRUE(test::ReadAll(client.Get(), got, sizeof(got)));
        EXPECT_EQ(std::memcmp(got, kResponse, sizeof(got)), 0);
    }
    clients.clear();
    EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 0; }));
    listener->RequestDestroy();
}

TEST_F(ListenerTest, TenThousandConnectionsResetMidRequest) {
    CNetwork::Limits().perClient = 1024;  // up to 256 at once, all from 127.0.0.1
    auto* listener = new FixedListener(0, &events);
    ASSERT_EQ(listener->Start(), 0);
    uint16_t port = listener->BoundPort();
    const int kConnections = 10000;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int made = 0;
    for (; made < kConnections && std::chrono::steady_clock::now() < deadline; ++made) {
        Fd client = test::Connect(port);
        ASSERT_GE(client.Get(), 0) << "connection " << made;
        test::WriteAll(client.Get(), "GET / HTTP/1.1\r\nHo", 18);
        linger hard{1, 0};
        ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        client.Reset();  // reset
        // Keep the number in flight bounded (the backlog and the descriptors).
        if (made % 256 == 255)
            WaitFor([&] { return listener->ConnectionCount() < 64; }, std::chrono::milliseconds(5000));
    }
    EXPECT_EQ(made, kConnections);
    EXPECT_TRUE(
        WaitFor([&] { return events.connectionsDeleted.load() == kConnections; }, std::chrono::milliseconds(30000)))
        << events.connectionsDeleted.load();
    EXPECT_EQ(listener->ConnectionCount(), 0u);
    // Still serving.
    Fd client = test::Connect(port);
    EXPECT_TRUE(Exchange(client.Get()));
    client.Reset();
    listener->RequestDestroy();
}

// ---- Time limits and admission ------------------------------------------------------------

// A FixedConnection whose phase the test sets, and whose socket the listener's tick checks.
class TimedConnection : public FixedConnection {
public:
    using FixedConnection::FixedConnection;
    CSocket* TimedSocket() override { return this; }
    // A send larger than any socket buffer, to a client that does not read: it stays pending.
    void SendLarge() {
        large_.assign(32 << 20, 'x');
        if (Send(large_.data(), static_cast<uint32_t>(large_.size()), &TimedConnection::LargeSent) != 0)
            CSocket::RequestDestroy();
    }
    void LargeSent(IoPacket*, uint64_t, bool failed) {
        if (failed)
            CSocket::RequestDestroy();
    }

private:
    std::vector<char> large_;
};

class TimedListener : public CNetListener {
public:
    TimedListener(Events* events) : CNetListener(0, 0, ""), events_(events) {}
    CNetConnection* CreateConnection(int socket) override {
        auto* connection = new TimedConnection(this, events_);
        connection->Attach(socket);
        connection->ReadMore();
        latest.store(connection);
        return connection;
    }
    std::atomic<TimedConnection*> latest{nullptr};

private:
    Events* events_;
};

class TimeLimitTest : public ListenerTest {
protected:
    void SetUp() override {
        ListenerTest::SetUp();
        ConnectionLimits& limits = CNetwork::Limits();
        limits.headMs = 20000;
        limits.keepAliveMs = 40000;
        limits.progressMs = 10000;
        AdjustLimits(limits);  // before the listener starts: its accepts see them
        listener = new TimedListener(&events);
        ASSERT_EQ(listener->Start(), 0);
    }
    void TearDown() override {
        listener->RequestDestroy();
        ListenerTest::TearDown();
    }
    // A client and its connection (listed, its first receive waiting).
    TimedConnection* Accept(Fd& client, const char* from = nullptr) {
        const size_t before = listener->ConnectionCount();
        client = test::Connect(listener->BoundPort(), from);
        if (client.Get() < 0 || !WaitFor([&] { return listener->ConnectionCount() == before + 1; }))
            return nullptr;
        return listener->latest.load();
    }
    virtual void AdjustLimits(ConnectionLimits&) {}
    TimedListener* listener = nullptr;
};

class AdmissionTest : public TimeLimitTest {
protected:
    void AdjustLimits(ConnectionLimits& limits) override {
        limits.perClient = 2;
        limits.maxConnections = 4;
        limits.localReserve = 1;
    }
};

// Each phase closes at its own limit and not before; the clock is given to the check, so the
// limits are exercised without waiting for them. A pending receive between requests is held to
// the keep-alive limit only, one during a transfer to the progress limit.
TEST_F(TimeLimitTest, EachPhaseClosesAtItsLimit) {
    struct Case {
        CSocket::TimeoutPhase phase;
        int64_t keptAt;    // ms after the phase began: still open
        int64_t closedAt;  // ms after the phase began: closed
    };
    const Case cases[] = {
        {CSocket::PHASE_IDLE, 39000, 41000},     // keep-alive, not the shorter progress limit
        {CSocket::PHASE_HEAD, 19000, 21000},     // the head limit
        {CSocket::PHASE_TRANSFER, 9000, 11000},  // the waiting receive makes no progress
    };
    for (const Case& c : cases) {
        Fd client;
        TimedConnection* connection = Accept(client);
        ASSERT_NE(connection, nullptr);
        EXPECT_TRUE(Exchange(client.Get())) << c.phase;
        const int64_t start = CNetwork::CoarseMilliseconds();
        connection->SetTimeoutPhase(c.phase);
        const int64_t started = CNetwork::CoarseMilliseconds();  // the phase began in [start, started]
        EXPECT_EQ(listener->CloseTimedOut(start + c.keptAt), 0u) << c.phase;
        // Polled: the receive that follows the exchange may still be about to start.
        EXPECT_TRUE(WaitFor([&] { return listener->CloseTimedOut(started + c.closedAt) == 1; })) << c.phase;
        EXPECT_TRUE(test::SeesClose(client.Get())) << c.phase;
        EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 0; })) << c.phase;
    }
}

// A connection without a phase is never closed by the tick, however old.
TEST_F(TimeLimitTest, NoPhaseNoLimit) {
    Fd client;
    TimedConnection* connection = Accept(client);
    ASSERT_NE(connection, nullptr);
    connection->SetTimeoutPhase(CSocket::PHASE_NONE);
    EXPECT_EQ(listener->CloseTimedOut(CNetwork::CoarseMilliseconds() + 1000LL * 86400 * 365), 0u);
    EXPECT_TRUE(Exchange(client.Get()));
}

// A send that waits on a client that does not read ends the connection after the progress limit,
// in any phase (here between requests, whose own limit is longer).
TEST_F(TimeLimitTest, AStalledSendEndsTheConnectionAfterTheProgressLimit) {
    Fd client;
    const int small = 4096;
    TimedConnection* connection = Accept(client);
    ASSERT_NE(connection, nullptr);
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    connection->SetTimeoutPhase(CSocket::PHASE_IDLE);
    const int64_t start = CNetwork::CoarseMilliseconds();
    connection->SendLarge();
    const int64_t started = CNetwork::CoarseMilliseconds();
    EXPECT_EQ(listener->CloseTimedOut(start + 9000), 0u);
    EXPECT_TRUE(WaitFor([&] { return listener->CloseTimedOut(started + 11000) == 1; }));
    // The connection is gone (its socket was closed, its send completed as failed).
    EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 0; }));
}

// Connections per address stop at perClient, those of a listener at maxConnections; the local
// administrator (127.0.0.1) has a reserve beyond it. Refused sockets are closed at once, and a
// connection that ends makes room again.
TEST_F(AdmissionTest, CountsPerAddressAndInAll) {
    auto served = [&](Fd& client, const char* from) {
        client = test::Connect(listener->BoundPort(), from);
        return client.Get() >= 0 && Exchange(client.Get());
    };
    Fd a1, a2, a3, b1, c1, d1, local1, local2;
    EXPECT_TRUE(served(a1, "127.0.0.2"));
    EXPECT_TRUE(served(a2, "127.0.0.2"));
    a3 = test::Connect(listener->BoundPort(), "127.0.0.2");  // a third from the same address
    ASSERT_GE(a3.Get(), 0);
    EXPECT_TRUE(test::SeesClose(a3.Get()));
    EXPECT_TRUE(served(b1, "127.0.0.3"));
    EXPECT_TRUE(served(local1, "127.0.0.1"));                // the fourth
    d1 = test::Connect(listener->BoundPort(), "127.0.0.5");  // over the cap
    ASSERT_GE(d1.Get(), 0);
    EXPECT_TRUE(test::SeesClose(d1.Get()));
    EXPECT_TRUE(served(local2, "127.0.0.1"));  // the administrator's reserve
    EXPECT_EQ(listener->ConnectionCount(), 5u);
    Fd local3 = test::Connect(listener->BoundPort(), "127.0.0.1");  // beyond the reserve too
    ASSERT_GE(local3.Get(), 0);
    EXPECT_TRUE(test::SeesClose(local3.Get()));
    // Ends make room: for 127.0.0.2 again, and (below the cap again) for another address.
    a1.Reset();
    local2.Reset();
    b1.Reset();
    EXPECT_TRUE(WaitFor([&] { return listener->ConnectionCount() == 2; }));
    EXPECT_TRUE(served(a1, "127.0.0.2"));
    EXPECT_TRUE(served(c1, "127.0.0.4"));
    EXPECT_EQ(listener->ConnectionCount(), 4u);
}

// The local administrator's address has no per-address cap, only the listener's cap (with its
// reserve).
TEST_F(AdmissionTest, TheLocalAdministratorIsNotCappedPerAddress) {
    std::vector<Fd> clients(6);
    for (int i = 0; i < 5; ++i) {
        clients[i] = test::Connect(listener->BoundPort(), "127.0.0.1");
        ASSERT_GE(clients[i].Get(), 0);
        EXPECT_TRUE(Exchange(clients[i].Get())) << i;
    }
    clients[5] = test::Connect(listener->BoundPort(), "127.0.0.1");
    ASSERT_GE(clients[5].Get(), 0);
    EXPECT_TRUE(test::SeesClose(clients[5].Get()));
}

}  // namespace
}  // namespace marlox
