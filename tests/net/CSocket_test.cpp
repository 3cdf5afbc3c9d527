#include "net/CSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/CDiskFile.h"
#include "base/ResultCodes.h"
#include "tests/net/NetTestSupport.h"

namespace marlox {
namespace {

using test::EngineTest;
using test::Fd;
using test::WaitFor;

thread_local int t_startingCall = 0;  // > 0 while this thread is inside Recv/Send

// A socket whose completions are recorded.
class Recorder : public CSocket {
public:
    struct Completion {
        uint64_t bytes;
        bool failed;
        bool nestedInStart;
        bool onWorker;
    };
    void Done(IoPacket*, uint64_t bytes, bool failed) {
        std::lock_guard<std::mutex> guard(lock);
        completions.push_back({bytes, failed, t_startingCall > 0, CNetwork::OnWorkerThread()});
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return completions.size();
    }
    Completion At(size_t i) {
        std::lock_guard<std::mutex> guard(lock);
        return completions.at(i);
    }
    std::mutex lock;
    std::vector<Completion> completions;
};

// Starts a receive from inside a worker handler while data is already waiting, so the
// receive finishes at once: its completion must still come later, outside the start.
class Starter : public CAsyncIO {
public:
    void Run(IoPacket* packet, uint64_t, bool) {
        ++t_startingCall;
        result = socket->Recv(buffer, sizeof(buffer), &Recorder::Done);
        resultSend = socket->Send("pong", 4, &Recorder::Done);
        --t_startingCall;
        delete packet;
        started = true;
        pendingCount.fetch_sub(1);
    }
    Recorder* socket = nullptr;
    char buffer[16] = {};
    int result = -1, resultSend = -1;
    std::atomic<bool> started{false};
};

// Long items of the shared queue (ZIP slices read by the pool: a checksum and a send of 512 KiB
// each) do not keep the workers from polling: a round of them ends once the engine clock moves,
// so a receive that becomes ready meanwhile completes while most of them still wait.
class Busy : public CAsyncIO {
public:
    void Run(IoPacket*, uint64_t, bool) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < end) {
        }
        done.fetch_add(1);
        pendingCount.fetch_sub(1);
    }
    std::atomic<int> done{0};
};

TEST_F(EngineTest, LongSharedItemsLeaveTheWorkersPollingForReadiness) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[16];
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);  // waits: nothing sent yet
    constexpr int kItems = 200;  // more than the workers' rounds of 64 hold together
    auto* busy = new Busy();
    std::vector<IoPacket> packets(kItems);
    busy->pendingCount.fetch_add(kItems);
    for (IoPacket& packet : packets)
        CNetwork::PostPacket(busy, IoHandlerOf(&Busy::Run), &packet);
    ASSERT_TRUE(test::WriteAll(client.Get(), "ping", 4));
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_LT(busy->done.load(), kItems / 2);
    EXPECT_TRUE(WaitFor([&] { return busy->done.load() == kItems; }));
    busy->RequestDestroy();
    socket->RequestDestroy();
}

TEST_F(EngineTest, CompletionNeverRunsInsideTheStartingCall) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    ASSERT_TRUE(test::WriteAll(client.Get(), "ping", 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the bytes arrive
    auto* starter = new Starter();
    starter->socket = socket;
    starter->pendingCount.fetch_add(1);
    CNetwork::PostPacket(starter, IoHandlerOf(&Starter::Run), nullptr);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 2; }));
    EXPECT_EQ(starter->result, 0);
    EXPECT_EQ(starter->resultSend, 0);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(socket->At(i).nestedInStart);
        EXPECT_TRUE(socket->At(i).onWorker);
        EXPECT_FALSE(socket->At(i).failed);
        EXPECT_EQ(socket->At(i).bytes, 4u);
    }
    EXPECT_EQ(std::memcmp(starter->buffer, "ping", 4), 0);
    char reply[4];
    ASSERT_TRUE(test::ReadAll(client.Get(), reply, 4));
    EXPECT_EQ(std::memcmp(reply, "pong", 4), 0);
    // The same from a thread that is not a worker.
    ++t_startingCall;
    ASSERT_EQ(socket->Send("x", 1, &Recorder::Done), 0);
    --t_startingCall;
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 3; }));
    EXPECT_FALSE(socket->At(2).nestedInStart);
    EXPECT_TRUE(socket->At(2).onWorker);
    starter->RequestDestroy();
    socket->RequestDestroy();
}

// Echoes everything it receives, answering each chunk with a gathered send of random pieces.
class Echo : public CSocket {
public:
    explicit Echo(unsigned seed) : random_(seed) {}
    void Start() { ASSERT_EQ(Recv(buffer_, sizeof(buffer_), &Echo::Received), 0); }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0) {
            RequestDestroy();
            return;
        }
        IoBuffer pieces[12];
        int count = 0;
        size_t at = 0;
        while (at < bytes) {
            if (count >= 10) {
                pieces[count++] = {bytes - at, buffer_ + at};
                break;
            }
            if (random_() % 7 == 0)
                pieces[count++] = {0, buffer_ + at};  // an empty piece among the others
            size_t piece = std::min<size_t>(bytes - at, random_() % 3000 + 1);
            pieces[count++] = {piece, buffer_ + at};
            at += piece;
        }
        if (SendBuffers(pieces, count, &Echo::Sent) != 0)
            RequestDestroy();
    }
    void Sent(IoPacket*, uint64_t, bool failed) {
        if (failed || Recv(buffer_, static_cast<uint32_t>(random_() % sizeof(buffer_) + 1), &Echo::Received) != 0)
            RequestDestroy();
    }

private:
    std::minstd_rand random_;
    char buffer_[16384];
};

TEST_F(EngineTest, EchoesMebibytesThroughRecvAndSendBuffersWithRandomSplits) {
    auto [client, echo] = test::AttachedPair<Echo>(7);
    echo->Start();
    const size_t total = 4 << 20;
    std::vector<char> data(total);
    std::minstd_rand random(11);
    for (char& c : data)
        c = static_cast<char>(random());
    std::thread writer([&] {
        size_t at = 0;
        std::minstd_rand sizes(13);
        while (at < total) {
            size_t n = std::min<size_t>(total - at, sizes() % 70000 + 1);
            if (!test::WriteAll(client.Get(), data.data() + at, n))
                break;
            at += n;
        }
    });
    std::vector<char> back(total);
    bool complete = test::ReadAll(client.Get(), back.data(), total);
    writer.join();
    ASSERT_TRUE(complete);
    EXPECT_TRUE(back == data);
    client.Reset();  // the echo sees the end of stream and destroys itself
}

// A socket holds fewer packets than operations it allows in flight; the others are made by
// the first burst that needs them and serve the later bursts as well. Four receives wait at
// once, then four sends of a mebibyte fill the send buffer and wait behind one another.
class BurstRecorder : public Recorder {
public:
    void Received(IoPacket* packet, uint64_t bytes, bool failed) {
        Done(packet, bytes, failed);
        receives.fetch_add(1);
    }
    std::atomic<int> receives{0};
};

TEST_F(EngineTest, BurstsOfFourReceivesAndFourSendsAtOnce) {
    auto [client, socket] = test::AttachedPair<BurstRecorder>();
    constexpr size_t kSend = 1 << 20;
    std::vector<std::vector<char>> data;
    for (int i = 0; i < CSocket::kPacketsPerDirection; ++i)
        data.emplace_back(kSend, static_cast<char>('a' + i));
    char received[CSocket::kPacketsPerDirection][8] = {};
    size_t expected = 0;
    for (int burst = 0; burst < 2; ++burst) {
        for (auto& buffer : received)
            ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &BurstRecorder::Received), 0);
        for (auto& bytes : data)
            ASSERT_EQ(socket->Send(bytes.data(), kSend, &Recorder::Done), 0);
        // The receives complete in the order they were started, one byte each.
        for (int i = 0; i < CSocket::kPacketsPerDirection; ++i) {
            const char byte = static_cast<char>('0' + i);
            ASSERT_TRUE(test::WriteAll(client.Get(), &byte, 1));
            ASSERT_TRUE(WaitFor([&] {
                return socket->receives.load() == burst * CSocket::kPacketsPerDirection + i + 1;
            })) << burst
                << " " << i;
            EXPECT_EQ(received[i][0], byte) << burst << " " << i;
        }
        std::vector<char> back(kSend);
        for (auto& bytes : data) {
            ASSERT_TRUE(test::ReadAll(client.Get(), back.data(), kSend));
            EXPECT_TRUE(back == bytes);
        }
        expected += 2 * CSocket::kPacketsPerDirection;
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == expected; }));
        std::memset(received, 0, sizeof(received));
    }
    size_t total = 0;
    for (size_t i = 0; i < expected; ++i) {
        EXPECT_FALSE(socket->At(i).failed);
        total += socket->At(i).bytes;
    }
    EXPECT_EQ(total, 2 * CSocket::kPacketsPerDirection * (kSend + 1));
    socket->RequestDestroy();
}

TEST_F(EngineTest, CloseWithPendingReceiveCompletesItFailed) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[64];
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(socket->Count(), 0u);
    EXPECT_EQ(socket->pendingCount.load(), 1);
    socket->CloseSocket();
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_TRUE(socket->At(0).failed);
    EXPECT_EQ(socket->At(0).bytes, 0u);
    EXPECT_TRUE(WaitFor([&] { return socket->pendingCount.load() == 0; }));
    // Closed: new operations fail at once and leave the count alone.
    EXPECT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), ERR_SOCKET_READ);
    EXPECT_EQ(socket->Send(buffer, 1, &Recorder::Done), ERR_SOCKET_WRITE);
    EXPECT_EQ(socket->pendingCount.load(), 0);
    EXPECT_TRUE(test::SeesClose(client.Get()));
    socket->RequestDestroy();
}

TEST_F(EngineTest, DestroyWithPendingReceiveDeletesAfterItsFailedCompletion) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[64];
    std::atomic<bool> completed{false};
    struct Watch : CAsyncIO {
        std::atomic<bool>* flag;
        void Done(IoPacket*, uint64_t, bool failed) { flag->store(failed); }
    };
    auto* watch = new Watch();
    watch->flag = &completed;
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Watch::Done, watch), 0);
    socket->RequestDestroy();
    EXPECT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_ + 1; }));  // only the watch
    EXPECT_TRUE(completed.load());
    watch->RequestDestroy();
}

// A socket whose receive handler blocks, as one reading a slow disk would, until released.
class Holder : public CSocket {
public:
    void Held(IoPacket*, uint64_t, bool) {
        std::unique_lock<std::mutex> guard(lock);
        entered = true;
        changed.notify_all();
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return released; });
        done = true;
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool Done() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, released = false, done = false;
};

// Short round trips on a connection of their own until the engine counts as busy: events came
// within the last second and the workers' runs are quick, so a poller with one event calls no
// other worker before it runs the handler.
void MakeTheEngineBusy() {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[16];
    for (size_t i = 1; i <= 32; ++i) {
        ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
        ASSERT_TRUE(test::WriteAll(client.Get(), "x", 1));
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == i; }));
    }
    socket->RequestDestroy();
}

// A handler that blocks holds its worker only: while it waits, another connection's receive
// completes. Idle workers sleep while one of them waits for readiness. On an idle engine the
// poller hands the waiting on before it runs a handler when every other worker sleeps; on a
// busy one, whose handlers run quickly, it calls nobody, and a sleeper on watch finds nobody
// polling and polls.
TEST_F(EngineTest, AHandlerThatBlocksHoldsUpNoOtherConnection) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy engine" : "idle engine");
        auto [firstClient, firstSocket] = test::AttachedPair<Holder>();
        auto [secondClient, secondSocket] = test::AttachedPair<Recorder>();
        Holder* first = firstSocket;  // plain pointers: the lambdas below capture them
        Recorder* second = secondSocket;
        char firstBuffer[16];
        char secondBuffer[16];
        if (busy)
            MakeTheEngineBusy();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the workers settle, asleep
        ASSERT_EQ(first->Recv(firstBuffer, sizeof(firstBuffer), &Holder::Held), 0);
        ASSERT_EQ(second->Recv(secondBuffer, sizeof(secondBuffer), &Recorder::Done), 0);
        ASSERT_TRUE(test::WriteAll(firstClient.Get(), "a", 1));
        ASSERT_TRUE(first->WaitEntered());
        ASSERT_TRUE(test::WriteAll(secondClient.Get(), "b", 1));
        EXPECT_TRUE(WaitFor([&] { return second->Count() == 1; }));
        EXPECT_FALSE(first->Done());  // the second completed while the first handler still waited
        first->Release();
        ASSERT_TRUE(WaitFor([&] { return first->Done(); }));
        ASSERT_EQ(second->Count(), 1u);
        EXPECT_EQ(second->At(0).bytes, 1u);
        first->RequestDestroy();
        second->RequestDestroy();
    }
}

// Two handlers that block at once still leave the workers that sleep to serve the rest: the
// worker that polled when the second request came hands the waiting on, or a watching sleeper
// polls, although another worker does not sleep, since that one has been running for long.
TEST_F(EngineTest, TwoHandlersThatBlockHoldUpNoOtherConnection) {
    auto [firstClient, firstSocket] = test::AttachedPair<Holder>();
    auto [secondClient, secondSocket] = test::AttachedPair<Holder>();
    auto [thirdClient, thirdSocket] = test::AttachedPair<Recorder>();
    Holder* first = firstSocket;
    Holder* second = secondSocket;
    Recorder* third = thirdSocket;
    char buffers[3][16];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the workers settle, idle
    ASSERT_EQ(first->Recv(buffers[0], sizeof(buffers[0]), &Holder::Held), 0);
    ASSERT_EQ(second->Recv(buffers[1], sizeof(buffers[1]), &Holder::Held), 0);
    ASSERT_EQ(third->Recv(buffers[2], sizeof(buffers[2]), &Recorder::Done), 0);
    ASSERT_TRUE(test::WriteAll(firstClient.Get(), "a", 1));
    ASSERT_TRUE(first->WaitEntered());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the first has run for long
    ASSERT_TRUE(test::WriteAll(secondClient.Get(), "b", 1));
    ASSERT_TRUE(second->WaitEntered());
    ASSERT_TRUE(test::WriteAll(thirdClient.Get(), "c", 1));
    EXPECT_TRUE(WaitFor([&] { return third->Count() == 1; }));
    EXPECT_FALSE(first->Done());
    EXPECT_FALSE(second->Done());
    first->Release();
    second->Release();
    ASSERT_TRUE(WaitFor([&] { return first->Done() && second->Done(); }));
    ASSERT_EQ(third->Count(), 1u);
    first->RequestDestroy();
    second->RequestDestroy();
    third->RequestDestroy();
}

TEST_F(EngineTest, PeerCloseGivesZeroBytesNotFailure) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[64];
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
    ASSERT_TRUE(test::WriteAll(client.Get(), "ab", 2));
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    client.Reset();
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 2; }));
    EXPECT_EQ(socket->At(0).bytes, 2u);
    EXPECT_EQ(socket->At(1).bytes, 0u);
    EXPECT_FALSE(socket->At(1).failed);
    socket->RequestDestroy();
}

// The receive in two steps: a wait that completes with 0 bytes once data is there, reads that
// take it without waiting; drained, the next wait lasts until new data, the end of the stream
// reads as 0, and a closed socket fails both.
TEST_F(EngineTest, WaitReadableThenReceiveNow) {
    auto [client, socket] = test::AttachedPair<Recorder>();
    char buffer[8];
    ASSERT_EQ(socket->WaitReadable(&Recorder::Done), 0);
    // A new socket may hold data: the first wait completes at once and the read finds none.
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), CSocket::kNothingYet);
    ASSERT_EQ(socket->WaitReadable(&Recorder::Done), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(socket->Count(), 1u);  // drained: the wait lasts
    ASSERT_TRUE(test::WriteAll(client.Get(), "0123456789", 10));
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 2; }));
    EXPECT_EQ(socket->At(1).bytes, 0u);
    EXPECT_FALSE(socket->At(1).failed);
    // A full read leaves the side ready: the next wait completes at once.
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), 8);
    ASSERT_EQ(socket->WaitReadable(&Recorder::Done), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 3; }));
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), 2);
    EXPECT_EQ(std::string(buffer, 2), "89");
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), CSocket::kNothingYet);
    ASSERT_EQ(socket->WaitReadable(&Recorder::Done), 0);
    client.Reset();
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 4; }));
    EXPECT_FALSE(socket->At(3).failed);
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), 0);
    ASSERT_EQ(socket->WaitReadable(&Recorder::Done), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 5; }));  // the end stays readable
    socket->CloseSocket();
    EXPECT_EQ(socket->ReceiveNow(buffer, sizeof(buffer)), CSocket::kReceiveFailed);
    EXPECT_EQ(socket->WaitReadable(&Recorder::Done), ERR_SOCKET_READ);
    EXPECT_TRUE(WaitFor([&] { return socket->pendingCount.load() == 0; }));
    socket->RequestDestroy();
}

// A head followed by a short request: the end of stream that follows right after the data
// must still be seen by the next receive.
TEST_F(EngineTest, EndOfStreamRightBehindDataIsSeen) {
    for (int round = 0; round < 50; ++round) {
        auto [client, server] = test::ConnectedPair();
        ASSERT_TRUE(test::WriteAll(client.Get(), "GET", 3));
        ::shutdown(client.Get(), SHUT_WR);
        auto* socket = new Recorder();
        socket->Attach(server.Release());
        char buffer[64];
        ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
        ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == 2; }, std::chrono::milliseconds(5000)));
        EXPECT_EQ(socket->At(0).bytes + socket->At(1).bytes, 3u);
        socket->RequestDestroy();
    }
}

class FileTest : public EngineTest {
protected:
    // A file of size bytes: a pattern, or sparse with a marker at the end.
    std::string MakeFile(uint64_t size, bool sparse) {
        const std::string path = dir_.File("sendfile-" + std::to_string(++files_));
        int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        if (sparse) {
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
            EXPECT_EQ(::pwrite(fd, "END!", 4, static_cast<off_t>(size - 4)), 4);
        } else {
            std::vector<char> data(size);
            for (uint64_t i = 0; i < size; ++i)
                data[i] = static_cast<char>(i * 31 + i / 4099);
            EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(size));
        }
        ::close(fd);
        return path;
    }
    // Opens a new pattern file of size bytes in file, for reading, and reads it back into bytes.
    void OpenPatternFile(CDiskFile& file, uint64_t size, std::vector<char>& bytes) {
        ASSERT_EQ(file.Open(MakeFile(size, false).c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                            CDiskFile::SHARE_READ),
                  0);
        bytes.resize(size);
        ASSERT_EQ(::pread(file.Descriptor(), bytes.data(), size, 0), static_cast<ssize_t>(size));
    }
    // The TCP_CORK option of socket descriptor fd, -1 when it cannot be read.
    static int CorkOf(int fd) {
        int value = -1;
        socklen_t length = sizeof(value);
        return ::getsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, &length) == 0 ? value : -1;
    }
    test::TempDir dir_;
    int files_ = 0;
};

TEST_F(FileTest, SendFileOfAnEmptyFileSendsTheHeadOnly) {
    auto [client, server] = test::ConnectedPair();
    CDiskFile file;
    ASSERT_EQ(
        file.Open(MakeFile(0, false).c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
        0);
    auto* socket = new Recorder();
    socket->Attach(server.Release());
    const char head[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(socket->SendFile(file, head, sizeof(head) - 1, &Recorder::Done), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_FALSE(socket->At(0).failed);
    EXPECT_EQ(socket->At(0).bytes, sizeof(head) - 1);
    char got[sizeof(head) - 1];
    ASSERT_TRUE(test::ReadAll(client.Get(), got, sizeof(got)));  // not held back by the cork
    EXPECT_EQ(std::memcmp(got, head, sizeof(got)), 0);
    socket->RequestDestroy();
    EXPECT_TRUE(test::SeesClose(client.Get()));
}

// With a length, the head and exactly that many bytes from the file's start are sent, whatever
// follows in the file.
TEST_F(FileTest, SendFileOfALengthSendsThatPrefix) {
    for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{70000}}) {
        SCOPED_TRACE(length);
        auto [client, server] = test::ConnectedPair();
        CDiskFile file;
        ASSERT_EQ(file.Open(MakeFile(100000, false).c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                            CDiskFile::SHARE_READ),
                  0);
        std::vector<char> expected(length);
        ASSERT_EQ(::pread(file.Descriptor(), expected.data(), length, 0), static_cast<ssize_t>(length));
        auto* socket = new Recorder();
        socket->Attach(server.Release());
        ASSERT_EQ(socket->SendFile(file, length, "HEAD", 4, &Recorder::Done), 0);
        std::vector<char> got(4 + length);
        ASSERT_TRUE(test::ReadAll(client.Get(), got.data(), got.size()));
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
        EXPECT_FALSE(socket->At(0).failed);
        EXPECT_EQ(socket->At(0).bytes, 4 + length);
        EXPECT_EQ(std::memcmp(got.data(), "HEAD", 4), 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 4));
        socket->RequestDestroy();
        EXPECT_TRUE(test::SeesClose(client.Get()));  // nothing beyond the length came first
    }
}

// Small files leave in one sendmsg with their head; through a send buffer smaller than head and
// file, that send is partial and the rest follows from the right offset.
TEST_F(FileTest, SmallFileThroughASmallSendBufferArrivesWhole) {
    for (uint64_t size : {uint64_t{1}, uint64_t{5000}, uint64_t{16384}}) {
        SCOPED_TRACE(size);
        auto [client, server] = test::ConnectedPair();
        int small = 4096;
        ASSERT_EQ(::setsockopt(server.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        ASSERT_EQ(::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        CDiskFile file;
        std::vector<char> expected;
        ASSERT_NO_FATAL_FAILURE(OpenPatternFile(file, size, expected));
        auto* socket = new Recorder();
        socket->Attach(server.Release());
        const std::string head(3000, 'h');
        ASSERT_EQ(socket->SendFile(file, head.data(), static_cast<uint32_t>(head.size()), &Recorder::Done), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the first send fill the buffers
        std::vector<char> got(head.size() + size);
        ASSERT_TRUE(test::ReadAll(client.Get(), got.data(), got.size()));
        ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
        EXPECT_FALSE(socket->At(0).failed);
        EXPECT_EQ(socket->At(0).bytes, head.size() + size);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), got.begin()));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + static_cast<long>(head.size())));
        socket->RequestDestroy();
        EXPECT_TRUE(test::SeesClose(client.Get()));
    }
}

TEST_F(FileTest, SendFileLargerThanTheSocketBufferArrivesWhole) {
    auto [client, server] = test::ConnectedPair();
    const uint64_t size = 12 << 20;
    CDiskFile file;
    std::vector<char> expected;
    ASSERT_NO_FATAL_FAILURE(OpenPatternFile(file, size, expected));
    // A file this long goes out corked, and the cork must be off once it is sent: left on, every
    // later answer on the connection would wait for the kernel's 200 ms cork timer.
    const int descriptor = server.Get();
    const auto corked = [descriptor] { return CorkOf(descriptor); };
    auto* socket = new Recorder();
    socket->Attach(server.Release());
    const char head[] = "HEAD";
    ASSERT_EQ(socket->SendFile(file, head, 4, &Recorder::Done), 0);
    EXPECT_TRUE(WaitFor([&] { return corked() == 1; }));  // the client reads nothing yet
    std::vector<char> got(4 + size);
    ASSERT_TRUE(test::ReadAll(client.Get(), got.data(), got.size()));
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_FALSE(socket->At(0).failed);
    EXPECT_EQ(socket->At(0).bytes, 4 + size);
    EXPECT_EQ(std::memcmp(got.data(), "HEAD", 4), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin() + 4));
    EXPECT_EQ(corked(), 0);
    socket->RequestDestroy();
}

// Several long file sends at once give way to each other after every call, each going on when
// epoll reports its socket again. Two clients read as fast as they can (their sockets never
// fill, so only the re-arming brings the next event), two slowly (their sends also wait for
// room). Every byte still arrives, in order, each send completes once, and no socket stays
// corked.
TEST_F(FileTest, SeveralLongFileSendsAtOnceTakeTurnsAndArriveWhole) {
    constexpr int kStreams = 4;
    const uint64_t size = 9 << 20;  // more than four calls each
    CDiskFile file;
    std::vector<char> expected;
    ASSERT_NO_FATAL_FAILURE(OpenPatternFile(file, size, expected));
    std::vector<Fd> clients;
    std::vector<int> descriptors;
    std::vector<Recorder*> sockets;
    for (int i = 0; i < kStreams; ++i) {
        auto [client, server] = test::ConnectedPair();
        descriptors.push_back(server.Get());
        auto* socket = new Recorder();
        socket->Attach(server.Release());
        clients.push_back(std::move(client));
        sockets.push_back(socket);
    }
    for (Recorder* socket : sockets)
        ASSERT_EQ(socket->SendFile(file, "HEAD", 4, &Recorder::Done), 0);
    std::vector<int> whole(kStreams, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < kStreams; ++i) {
        readers.emplace_back([&, i] {
            std::vector<char> got(4 + size);
            for (size_t at = 0; at < got.size();) {
                const size_t piece = std::min<size_t>(512 << 10, got.size() - at);
                if (!test::ReadAll(clients[i].Get(), got.data() + at, piece))
                    return;
                at += piece;
                if (i % 2 == 1)
                    std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
            }
            whole[i] = std::memcmp(got.data(), "HEAD", 4) == 0 &&
                       std::equal(expected.begin(), expected.end(), got.begin() + 4);
        });
    }
    for (std::thread& reader : readers)
        reader.join();
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_TRUE(whole[i]) << i;
        ASSERT_TRUE(WaitFor([&] { return sockets[i]->Count() == 1; })) << i;
        EXPECT_FALSE(sockets[i]->At(0).failed) << i;
        EXPECT_EQ(sockets[i]->At(0).bytes, 4 + size) << i;
        EXPECT_EQ(CorkOf(descriptors[i]), 0) << i;
        sockets[i]->RequestDestroy();
    }
}

TEST_F(FileTest, SendFileBeyondFourGibibytes) {
    auto [client, server] = test::ConnectedPair();
    const uint64_t size = (4ull << 30) + 12345;
    CDiskFile file;
    ASSERT_EQ(
        file.Open(MakeFile(size, true).c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ),
        0);
    ASSERT_EQ(file.Size(), size);
    auto* socket = new Recorder();
    socket->Attach(server.Release());
    ASSERT_EQ(socket->SendFile(file, "H", 1, &Recorder::Done), 0);
    std::vector<char> buffer(1 << 20);
    uint64_t received = 0;
    char tail[4] = {};
    for (;;) {
        pollfd descriptor{client.Get(), POLLIN, 0};
        if (::poll(&descriptor, 1, 20000) <= 0)
            break;
        ssize_t n = ::recv(client.Get(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        received += static_cast<uint64_t>(n);
        if (n >= 4)
            std::memcpy(tail, buffer.data() + n - 4, 4);
        if (received == size + 1)
            break;
    }
    EXPECT_EQ(received, size + 1);
    EXPECT_EQ(std::memcmp(tail, "END!", 4), 0);
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_EQ(socket->At(0).bytes, size + 1);
    EXPECT_FALSE(socket->At(0).failed);
    socket->RequestDestroy();
}

TEST_F(FileTest, SendFileToAResetPeerFails) {
    auto [client, server] = test::ConnectedPair();
    CDiskFile file;
    ASSERT_EQ(file.Open(MakeFile(8 << 20, false).c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING,
                        CDiskFile::SHARE_READ),
              0);
    auto* socket = new Recorder();
    socket->Attach(server.Release());
    ASSERT_EQ(socket->SendFile(file, "H", 1, &Recorder::Done), 0);
    linger hard{1, 0};
    ::setsockopt(client.Get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    client.Reset();  // reset with most of the file unsent
    ASSERT_TRUE(WaitFor([&] { return socket->Count() == 1; }));
    EXPECT_TRUE(socket->At(0).failed);
    socket->RequestDestroy();
}

// A receive and a send of one socket complete on two workers at the same time.
class Duplex : public CSocket {
public:
    void Start() {
        ASSERT_EQ(Recv(in_, sizeof(in_), &Duplex::Received), 0);
        ASSERT_EQ(Send(out_, sizeof(out_), &Duplex::Sent), 0);
    }
    void Received(IoPacket*, uint64_t bytes, bool failed) {
        if (failed || bytes == 0)
            return;
        receivedBytes += bytes;
        Recv(in_, sizeof(in_), &Duplex::Received);
    }
    void Sent(IoPacket*, uint64_t bytes, bool failed) {
        if (failed)
            return;
        sentBytes += bytes;
        if (sentBytes < kTotal)
            Send(out_, sizeof(out_), &Duplex::Sent);
    }
    static constexpr uint64_t kTotal = 8 << 20;
    std::atomic<uint64_t> receivedBytes{0}, sentBytes{0};

private:
    char in_[8192];
    char out_[65536] = {};
};

TEST_F(EngineTest, ReceiveAndSendOfOneSocketRunConcurrently) {
    auto [client, socket] = test::AttachedPair<Duplex>();
    socket->Start();
    std::thread writer([&] {
        std::vector<char> data(65536, 'w');
        for (uint64_t sent = 0; sent < Duplex::kTotal; sent += data.size())
            if (!test::WriteAll(client.Get(), data.data(), data.size()))
                break;
    });
    std::vector<char> sink(Duplex::kTotal);
    EXPECT_TRUE(test::ReadAll(client.Get(), sink.data(), sink.size()));
    writer.join();
    EXPECT_TRUE(WaitFor([&] { return socket->receivedBytes.load() == Duplex::kTotal; }));
    // The client can have read the last bytes before the completion of their send has run.
    EXPECT_TRUE(WaitFor([&] { return socket->sentBytes.load() == Duplex::kTotal; }));
    EXPECT_EQ(socket->sentBytes.load(), Duplex::kTotal);
    socket->RequestDestroy();
}

TEST_F(EngineTest, SendBlockingSendsEverythingAndNeedsASocket) {
    auto [client, server] = test::ConnectedPair();
    auto* socket = new Recorder();
    std::vector<char> data(3 << 20, 'b');
    EXPECT_EQ(socket->SendBlocking(data.data(), 10), -1);  // no socket yet
    socket->Attach(server.Release());
    std::vector<char> got(data.size());
    std::thread reader([&] { EXPECT_TRUE(test::ReadAll(client.Get(), got.data(), got.size())); });
    EXPECT_EQ(socket->SendBlocking(data.data(), static_cast<uint32_t>(data.size())), 0);
    reader.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(socket->pendingCount.load(), 0);
    // Non-blocking again: a receive with nothing to read stays pending.
    char buffer[8];
    ASSERT_EQ(socket->Recv(buffer, sizeof(buffer), &Recorder::Done), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(socket->Count(), 0u);
    socket->RequestDestroy();
}

TEST_F(EngineTest, AddressesAndTheLocalPeerTest) {
    struct Case {
        const char* from;
        bool local;
    };
    for (Case c : {Case{nullptr, true}, Case{"127.0.0.2", false}}) {
        auto [client, server] = test::ConnectedPair(c.from);
        ASSERT_GE(client.Get(), 0);
        auto* socket = new Recorder();
        socket->Attach(server.Release());
        char peer[256], local[256];
        EXPECT_FALSE(socket->GetPeerAddress(peer));
        EXPECT_FALSE(socket->GetLocalAddress(local));
        EXPECT_STREQ(peer, c.from ? c.from : "127.0.0.1");
        EXPECT_STREQ(local, "127.0.0.1");
        EXPECT_EQ(socket->IsLocalPeer(), c.local);
        socket->CloseSocket();
        EXPECT_TRUE(socket->GetPeerAddress(peer));
        EXPECT_STREQ(peer, "");
        EXPECT_FALSE(socket->IsLocalPeer());
        socket->RequestDestroy();
    }
}

TEST_F(EngineTest, AttachWithoutEngineReportsAndLeavesNoSocket) {
    CNetwork::Stop();
    auto [client, server] = test::ConnectedPair();
    test::CapturedOutput output(false);
    {
        Recorder socket;  // without the engine nothing is pending: a plain delete is fine
        socket.Attach(server.Release());
        EXPECT_FALSE(socket.HasSocket());
        char buffer[4];
        EXPECT_EQ(socket.Recv(buffer, 4, &Recorder::Done), ERR_SOCKET_READ);
    }
    EXPECT_EQ(output.Take(), std::string(CoreCatalog.GetMessage(CoreMsg::ERR_CANNOT_ATTACH)) + "\n");
    EXPECT_TRUE(test::SeesClose(client.Get()));
}

}  // namespace
}  // namespace marlox
