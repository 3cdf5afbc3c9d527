#pragma once
// Running under systemd. The unit file marlox-server.service (in /etc/systemd/system, or in
// $MARLOX_UNIT_DIR) runs the executable with " -s"; states are reported to $NOTIFY_SOCKET.
// Main thread only, except NotifyServiceState (any thread).

#include <string>
#include <vector>

namespace marlox {

void SetServiceNames(const std::string& serviceName, const std::string& displayName);
void SetServiceCallbacks(int (*run)(), void (*stop)());
// 0 (not requested, or the service ran to its end), 1 (not started by systemd) or 14 (no unit
// file for this executable).
int StartAsService();
// Makes sure the service account exists (the one named by --user, or kServiceAccount, which
// is created with useradd when missing; root is refused), then writes the unit file.
// 0, 1 or ERR_SERVICE_CANNOT_OPEN_SERVICE (reported).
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

// The system account --install creates when no account is named, and the service's working
// folder (config.ini is read and written there; systemd creates it for the account).
extern const char kServiceAccount[];
extern const char kServiceStateFolder[];

// What the unit file says.
struct ServiceUnitSettings {
    std::string displayName;
    std::string commandLine;                 // executable path + " -s"
    std::string user, group;                 // the unprivileged account
    std::vector<std::string> writablePaths;  // absolute folders besides the working folder
};
// The unit text: Type=notify, the account, the working folder, the journal identifier
// DravoFTP, and a sandbox that leaves the working folder, /srv, /mnt, /media and the
// writable paths writable (subject to file permissions) and the rest of the system, /home
// included, read-only.
std::string ServiceUnitText(const ServiceUnitSettings& settings);
// A path as one word of a systemd path list: quoted and escaped when needed, "%" doubled.
// Empty when the path cannot be given (not absolute, or holds a control character).
std::string UnitPathWord(const std::string& path);

}  // namespace marlox
