#pragma once
// Helpers of the engine tests: loopback connections and blocking reads and writes on them. The
// fixture that starts the engine and checks for leaks is tests/net/EngineFixture.h.

#include <arpa/inet.h>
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

#include "base/FileDescriptor.h"
#include "tests/net/EngineFixture.h"

namespace marlox::test {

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

// A loopback connection whose accepted side belongs to a new engine socket: the client side,
// and the socket (it ends through RequestDestroy).
template <class Socket, class... Args>
std::pair<Fd, Socket*> AttachedPair(Args&&... args) {
    auto [client, server] = ConnectedPair();
    auto* socket = new Socket(std::forward<Args>(args)...);
    socket->Attach(server.Release());
    return {std::move(client), socket};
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

}  // namespace marlox::test
