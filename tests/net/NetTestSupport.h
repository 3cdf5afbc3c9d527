#pragma once
// Helpers of the engine tests: a fixture that starts the engine and checks at the end that no
// asynchronous object and no descriptor is left, loopback connections, bounded waits.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CAsyncIO.h"
#include "net/CNetwork.h"
#include "net/FileDescriptor.h"

namespace marlox::test {

inline int CountOpenDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count - 1;  // the directory stream itself
}

// Polls condition every millisecond up to limit; true when it became true.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A blocking descriptor that closes itself.
using Fd = FileDescriptor;

inline sockaddr_in Loopback(uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A blocking client connected to 127.0.0.1:port (optionally from another local address).
inline Fd Connect(uint16_t port, const char* from = nullptr) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        sockaddr_in local = Loopback(0, from);
        if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            return Fd();
    }
    sockaddr_in a = Loopback(port);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        return Fd();
    return fd;
}

// A connected pair over loopback: first the client side, second the accepted side.
inline std::pair<Fd, Fd> ConnectedPair(const char* from = nullptr) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof(a);
    ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener.Get(), 4);
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &length);
    Fd client = Connect(ntohs(a.sin_port), from);
    Fd server(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    return {std::move(client), std::move(server)};
}

inline bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly length bytes (false on end of stream, error or a 20 s silence).
inline bool ReadAll(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 20000) <= 0)
            return false;
        ssize_t n = ::recv(fd, p, length, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// True when the peer closed (end of stream or reset) within 10 s.
inline bool SeesClose(int fd) {
    char byte;
    for (;;) {
        pollfd descriptor{fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 10000) <= 0)
            return false;
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n <= 0)
            return true;
    }
}

// Starts the engine before each test; after it, every asynchronous object must be gone and
// no descriptor left open.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitCatalogs(); }
    void SetUp() override {
        descriptorsBefore_ = CountOpenDescriptors();
        liveBefore_ = liveObjects.load();
        BeforeStart();
        ASSERT_EQ(CNetwork::Start(), 0);
    }
    void TearDown() override {
        EXPECT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; })) << "objects still alive: " << liveObjects.load();
        CNetwork::Stop();
        EXPECT_EQ(liveObjects.load(), liveBefore_);
        EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore_);
    }
    virtual void BeforeStart() {}
    int descriptorsBefore_ = 0;
    int liveBefore_ = 0;
};

// Enables tracing and captures standard output for the life of the object.
class CapturedOutput {
public:
    explicit CapturedOutput(bool trace) : savedTrace_(g_traceEnabled) {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        g_traceEnabled = trace;
    }
    std::string Take() {
        std::fflush(stdout);
        g_traceEnabled = savedTrace_;
        taken_ = true;
        return ::testing::internal::GetCapturedStdout();
    }
    ~CapturedOutput() {
        if (!taken_)
            Take();
    }

private:
    bool savedTrace_;
    bool taken_ = false;
};

// The engine started with tracing on and standard output captured; the test stops the engine
// itself (StopEngine) before it reads the output.
class TracedEngineTest : public EngineTest {
protected:
    void BeforeStart() override { capture_ = std::make_unique<CapturedOutput>(true); }
    std::string StopEngine() {
        EXPECT_TRUE(WaitFor([&] { return liveObjects.load() == liveBefore_; }));
        CNetwork::Stop();
        return capture_->Take();
    }
    std::unique_ptr<CapturedOutput> capture_;
};

}  // namespace marlox::test
