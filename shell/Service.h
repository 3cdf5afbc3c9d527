#pragma once
// Running under systemd. The unit file marlox-server.service (in /etc/systemd/system, or in
// $MARLOX_UNIT_DIR) runs the executable with " -s"; states are reported to $NOTIFY_SOCKET.
// Main thread only, except NotifyServiceState (any thread).

#include <string>

namespace marlox {

void SetServiceNames(const std::string& serviceName, const std::string& displayName);
void SetServiceCallbacks(int (*run)(), void (*stop)());
// 0 (not requested, or the service ran to its end), 1 (not started by systemd) or 14 (no unit
// file for this executable).
int StartAsService();
// 0, 1 or ERR_SERVICE_CANNOT_OPEN_SERVICE.
int InstallService();
bool IsInstalledAsThisProgram();
// Nothing to write on Linux (syslog needs no registration): 0.
int RegisterEventSourceKey();
// Sends one sd_notify datagram ("READY=1", "STOPPING=1", "STATUS=...") when NOTIFY_SOCKET is
// set. Returns false when the send failed.
bool NotifyServiceState(const char* state);

// Path of the unit file and the ExecStart line it must hold.
std::string UnitFilePath();
std::string ServiceCommandLine();

}  // namespace marlox
