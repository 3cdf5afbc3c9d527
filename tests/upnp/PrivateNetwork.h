#pragma once
// Guards of the gateway tests: discovery sends SSDP multicast, so every test that may run it
// first makes sure that the process is in a network namespace of its own.

#include <string>

namespace marlox {

// Name of the calling thread's network namespace ("net:[4026531833]"), empty when unknown.
std::string CurrentNetworkNamespace();

// True when the calling thread's network namespace is neither hostNamespace (a name as
// CurrentNetworkNamespace gives it, taken in the host's namespace) nor, when it can be read,
// the one of process 1. Fills why with the reason otherwise; anything that cannot be told
// counts as the host.
bool InPrivateNetworkNamespace(const std::string& hostNamespace, std::string* why);

// Moves the calling thread (and every thread it creates later) into a new, empty network
// namespace, where only a loopback interface exists and it is down. Call it before any thread
// is started. Returns false (with why filled) when it cannot, for example without root.
bool EnterPrivateNetworkNamespace(std::string* why);

}  // namespace marlox
