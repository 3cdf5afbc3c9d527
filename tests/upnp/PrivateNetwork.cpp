/*
 * Moves the calling thread into a new network namespace and confirms the move by comparing
 * namespace names read from links under /proc. If the caller's or the host's name cannot be read,
 * the answer is false with a reason, never a guess.
 */
#include "tests/upnp/PrivateNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marlox {

namespace {

std::string NamespaceName(const char* path) {
    char name[64];
    ssize_t n = readlink(path, name, sizeof(name) - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating null, so the length has to come from its result.
    return std::string(name, static_cast<size_t>(n));
}

}  // namespace

std::string CurrentNetworkNamespace() { return NamespaceName("/proc/thread-self/ns/net"); }

bool InPrivateNetworkNamespace(const std::string& hostNamespace, std::string* why) {
    std::string mine = CurrentNetworkNamespace();
    if (mine.empty()) {
        *why = "cannot read this thread's network namespace";
        return false;
    }
    if (hostNamespace.empty()) {
        *why = "the host's network namespace is not known";
        return false;
    }
    // Process 1 is often out of reach of a sandboxed root; when it can be read it is the host.
    std::string init = NamespaceName("/proc/1/ns/net");
    // An unreadable init is empty and cannot equal mine, which is known to be non-empty here.
    if (mine == hostNamespace || mine == init) {
        *why = "this process is in the host's network namespace (" + mine + ")";
        return false;
    }
    return true;
}

bool EnterPrivateNetworkNamespace(std::string* why) {
    // Read before unshare, since afterwards the link names the new namespace.
    std::string host = CurrentNetworkNamespace();
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) + " (these tests need root)";
        return false;
    }
    return InPrivateNetworkNamespace(host, why);
}

}  // namespace marlox
