#pragma once
// The shell's calls into the server's subsystems, in the order the start-up and shutdown
// sequences make them. Each is a thin forwarder so that the sequence in Shell.cpp reads as
// the program's life and the subsystems stay independent of the shell.

#include <string>
#include <vector>

namespace marlox {
class CLoadConfig;
namespace hooks {

void ClearUserProviders();
void StartNetwork();
bool InitCrypto();
void ClearListeners();
// The user directory and the HTTP listener on port 3334 with its pages tree.
void CreateServerObjects();
// Users, then every listener's section (reading); then the temporary files of uploads cut off
// by the end of an earlier run are removed from the mapped folders (those over a day old).
void SerializeAll(CLoadConfig& config);
// No user and AdminRequireHttpAuth set: local administration without authentication.
void ApplyNoUserSafetyRule();
// Writing, under the user directory's lock: users, listeners, then Save.
void SerializeAllForSave(CLoadConfig& config);
void StartListeners();
// Port of the first listener when its socket listens (accepts connections), else -1.
int ListeningPort();
// The machine's local network addresses (loopback excluded), as dotted texts.
std::vector<std::string> LocalAddressTexts();
// The internet address the gateway gave when the first listener's port was forwarded; empty
// when there is no forwarding or the gateway did not say.
std::string ExternalAddressText();
// Service states for systemd (nothing outside the service): ready once the listener accepts,
// cannot listen, stop begun.
void NotifyServiceReady();
void NotifyServiceCannotListen();
void NotifyServiceStopping();
void StopListeners();
void StopNetwork();
void ShutdownUserProviders();
// Port of the first listener, -1 when there is none.
int FirstListenerPort();

}  // namespace hooks
}  // namespace marlox
