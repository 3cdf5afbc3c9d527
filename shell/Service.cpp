/*
 * Installs the server as a systemd unit and runs it under systemd. Installation checks the extra
 * writable folders, settles the account, builds the unit text and puts it in place through a
 * temporary file. A service start first compares the installed unit with the running executable,
 * then calls the stored run callback between two status messages. The names and callbacks live in
 * file-level variables, so their setters have to run before InstallService and StartAsService.
 */
#include "shell/Service.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/FileDescriptor.h"
#include "base/ResultCodes.h"
#include "messages/Report.h"
#include "shell/Shell.h"

namespace marlox {

const char kServiceAccount[] = "marlox-server";
// Has to stay below /var/lib/: ServiceUnitText cuts that prefix off to get the relative name
// StateDirectory needs, here marlox-server.
const char kServiceStateFolder[] = "/var/lib/marlox-server";

namespace {

std::string g_serviceName;
std::string g_displayName;
int (*g_run)() = nullptr;
void (*g_stop)() = nullptr;

std::string ExecutablePath() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return "";
    // readlink writes no terminating zero, so the string takes its length from n.
    return std::string(path, static_cast<size_t>(n));
}

// Runs a program found through PATH and waits for it; true only for a normal exit with status 0.
// The argument list must end with a null pointer.
bool RunCommand(const char* const argv[]) {
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    // In the child, a failed exec leaves through _exit, so the parent's exit handlers and buffered
    // output are not run a second time. The 127 then reads as a failure in the parent.
    if (pid == 0) {
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // A signal handler can interrupt the wait; retrying keeps the child from being left unreaped
    // and status from being read unset.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Account {
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Account LookUpAccount(const std::string& name) {
    Account account;
    passwd entry{};
    passwd* result = nullptr;
    char buffer[16384];
    // An unknown name also returns 0 but leaves result null, hence both tests. The entry's strings
    // point into buffer, so only the numeric ids leave this function.
    if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr) {
        account.found = true;
        account.uid = entry.pw_uid;
        account.gid = entry.pw_gid;
    }
    return account;
}

std::string GroupName(gid_t gid) {
    group entry{};
    group* result = nullptr;
    char buffer[16384];
    if (::getgrgid_r(gid, &entry, buffer, sizeof(buffer), &result) == 0 && result != nullptr)
        return entry.gr_name;
    // A group without a name is given by number, so gid 998 becomes the text 998.
    return std::to_string(gid);
}

// The account the service runs as: the one named on the command line, or the system account
// of the server, created when missing. Fills user and group; false after a report.
bool PrepareAccount(const std::string& named, std::string& user, std::string& groupName) {
    user = named.empty() ? kServiceAccount : named;
    Account account = LookUpAccount(user);
    // Only the default account is created; a mistyped --user name falls through to the error
    // below.
    if (!account.found && named.empty()) {
        const char* useradd[] = {"useradd",           "--system",         "--user-group",  "--home-dir",
                                 kServiceStateFolder, "--no-create-home", "--shell",       "/usr/sbin/nologin",
                                 "--comment",         "Marlox Server",    kServiceAccount, nullptr};
        if (!RunCommand(useradd)) {
            ReportError("The system account %s could not be created (useradd failed): the service is not installed.",
                        kServiceAccount);
            return false;
        }
        // The ids of the new account are known only after a second lookup.
        account = LookUpAccount(user);
    }
    if (!account.found) {
        ReportError("The account %s does not exist: the service is not installed.", user.c_str());
        return false;
    }
    // The test is on the uid, so another account name that maps to 0 is refused as well.
    if (account.uid == 0) {
        ReportError("The service does not run as root (%s): name an unprivileged account with --user.", user.c_str());
        return false;
    }
    groupName = GroupName(account.gid);
    return true;
}

}  // namespace

// For example, /data/100% becomes -/data/100%%, while /srv/my files becomes "-/srv/my files" with
// the quotes, because a space would otherwise split it into two paths.
std::string UnitPathWord(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return "";
    std::string word;
    bool quote = false;
    for (char c : path) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // A newline would end the directive and turn the rest of the path into another unit line.
        // The unsigned byte matters: as a signed char, UTF-8 bytes from 0x80 up would be negative
        // and be rejected here.
        if (byte < 0x20 || byte == 0x7f)
            return "";
        if (c == ' ' || c == '"' || c == '\\' || c == '\'')
            quote = true;
        if (c == '"' || c == '\\')
            word.push_back('\\');
        if (c == '%')
            word.push_back('%');  // "%%" is a literal percent sign, not a specifier
        word.push_back(c);
    }
    // A leading "-" lets the service start when the folder is missing (an unplugged disk).
    return quote ? "\"-" + word + "\"" : "-" + word;
}

std::string ServiceUnitText(const ServiceUnitSettings& settings) {
    std::ostringstream unit;
    unit << "[Unit]\n"
         << "Description=" << settings.displayName << "\n"
         << "After=network.target\n\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "NotifyAccess=main\n"
         << "ExecStart=" << settings.commandLine << "\n"
         << "User=" << settings.user << "\n"
         << "Group=" << settings.group
         << "\n"
         // The working folder holds config.ini; systemd creates it for the account.
         << "StateDirectory=" << (kServiceStateFolder + std::strlen("/var/lib/")) << "\n"
         << "StateDirectoryMode=0700\n"
         << "WorkingDirectory=" << kServiceStateFolder << "\n"
         << "SyslogIdentifier=DravoFTP\n"
         << "KillSignal=SIGTERM\n"
         << "TimeoutStopSec=30\n"
         << "UMask=0027\n"
         // The sandbox: the system and the home folders read-only, the working folder and
         // the usual places of shared folders writable (file permissions still apply).
         << "NoNewPrivileges=yes\n"
         << "ProtectSystem=strict\n"
         << "ProtectHome=read-only\n"
         << "ReadWritePaths=-/srv -/mnt -/media\n";
    // Repeated ReadWritePaths lines add up, but an empty value clears the list so far. The caller
    // must therefore pass only paths that UnitPathWord accepts, as InstallService does.
    for (const std::string& path : settings.writablePaths)
        unit << "ReadWritePaths=" << UnitPathWord(path) << "\n";
    // These options still belong to the [Service] section; a new one has to go before the
    // [Install] header.
    unit << "PrivateTmp=yes\n"
         << "PrivateDevices=yes\n"
         << "ProtectKernelTunables=yes\n"
         << "ProtectKernelModules=yes\n"
         << "ProtectKernelLogs=yes\n"
         << "ProtectControlGroups=yes\n"
         << "ProtectClock=yes\n"
         << "ProtectHostname=yes\n"
         << "RestrictNamespaces=yes\n"
         << "RestrictRealtime=yes\n"
         << "RestrictSUIDSGID=yes\n"
         << "LockPersonality=yes\n"
         << "MemoryDenyWriteExecute=yes\n"
         << "SystemCallArchitectures=native\n"
         // Netlink lists the local addresses; Unix sockets reach the journal and systemd.
         << "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         // Only the right to listen on a port below 1024 (an administrator may choose 80).
         << "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
         << "AmbientCapabilities=CAP_NET_BIND_SERVICE\n\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    return unit.str();
}

void SetServiceNames(const std::string& serviceName, const std::string& displayName) {
    g_serviceName = serviceName;
    g_displayName = displayName;
}

void SetServiceCallbacks(int (*run)(), void (*stop)()) {
    g_run = run;
    g_stop = stop;
}

std::string UnitFilePath() {
    // An empty variable counts as unset and gives the system folder.
    const char* directory = std::getenv("MARLOX_UNIT_DIR");
    std::string folder = directory != nullptr && directory[0] != '\0' ? directory : "/etc/systemd/system";
    return folder + "/marlox-server.service";
}

// Both the written ExecStart line and the check in IsInstalledAsThisProgram use this text.
// Changing it makes units already installed fail that check until they are installed again.
std::string ServiceCommandLine() { return ExecutablePath() + " -s"; }

bool IsInstalledAsThisProgram() {
    std::ifstream unit(UnitFilePath());
    if (!unit)
        return false;
    const std::string expected = "ExecStart=" + ServiceCommandLine();
    std::string line;
    while (std::getline(unit, line)) {
        // The whole line must match, so moving the executable or editing its options in the unit
        // makes StartAsService return 14.
        if (line == expected)
            return true;
    }
    return false;
}

int InstallService() {
    if (ExecutablePath().empty())
        return 1;
    ServiceUnitSettings settings;
    settings.displayName = g_displayName;
    settings.commandLine = ServiceCommandLine();
    // Folders are checked before PrepareAccount, so a bad one stops the installation before an
    // account is created.
    for (const std::string& path : g_shell.writablePaths) {
        if (UnitPathWord(path).empty()) {
            ReportError("Not an absolute folder path: %s: the service is not installed.", path.c_str());
            return ERR_SERVICE_CANNOT_OPEN_SERVICE;
        }
        // The plain path is stored; ServiceUnitText does the quoting, and doing it here too would
        // escape twice.
        settings.writablePaths.push_back(path);
    }
    if (!PrepareAccount(g_shell.serviceAccount, settings.user, settings.group))
        return ERR_SERVICE_CANNOT_OPEN_SERVICE;
    const std::string text = ServiceUnitText(settings);
    const std::string path = UnitFilePath();
    // Being in the same folder as the target, the temporary file can be renamed over it in one
    // step, so a reader sees the old unit or the new one, never half of it.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The flush brings out a write error, such as a full disk, while the old unit is still in
        // place. The enclosing block closes the stream before the rename.
        if (!out || !(out << text) || !out.flush()) {
            // Saved first because unlink can change errno. A stream failure need not set it, so 0
            // is reported as EACCES.
            int error = errno;
            ::unlink(temporary.c_str());
            ReportSystemError(REPORT_SYSTEM_TEXT, error != 0 ? error : EACCES);
            return ERR_SERVICE_CANNOT_OPEN_SERVICE;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        ReportSystemError(REPORT_SYSTEM_TEXT, error);
        return ERR_SERVICE_CANNOT_OPEN_SERVICE;
    }
    // systemctl is asked only for the real unit folder and only when it exists; its failure is
    // reported and not fatal.
    if (std::getenv("MARLOX_UNIT_DIR") == nullptr && ::access("/bin/systemctl", X_OK) == 0) {
        const char* reload[] = {"systemctl", "daemon-reload", nullptr};
        const char* enable[] = {"systemctl", "enable", "marlox-server.service", nullptr};
        // Enabling is tried only after a successful reload.
        if (!RunCommand(reload) || !RunCommand(enable))
            ReportError("systemctl could not enable marlox-server.service");
    }
    return 0;
}

bool NotifyServiceState(const char* state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    // With no socket there is nobody to tell, which counts as success; StartAsService relies on
    // this when only INVOCATION_ID is set.
    if (socketPath == nullptr || socketPath[0] == '\0')
        return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    // A path that fills sun_path completely is refused too, leaving room for the final zero.
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';  // abstract socket
    FileDescriptor notifier(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = notifier.Get();
    if (fd < 0)
        return false;
    // The length stops at the name's last byte. For an abstract socket trailing zeros would count
    // as part of the name and the address would not match.
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    bool sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                         addressLength) >= 0;
    // Kept before Reset, since closing the descriptor may overwrite errno.
    int error = errno;
    notifier.Reset();
    if (!sent)
        ReportSystemError(REPORT_SYSTEM_TEXT, error);
    return sent;
}

int StartAsService() {
    if (!g_shell.serviceMode)
        return 0;
    if (!IsInstalledAsThisProgram())
        return 14;
    // Only systemd starts the service: it sets NOTIFY_SOCKET (Type=notify) and INVOCATION_ID.
    if (std::getenv("NOTIFY_SOCKET") == nullptr && std::getenv("INVOCATION_ID") == nullptr)
        return 1;
    // Set before the run callback, which reads it to skip the tray icon and wait without a
    // time-out. ServerMain also tests it afterwards, so that the main loop is not run a second
    // time.
    g_shell.runningAsService = true;
    if (NotifyServiceState("STATUS=Starting")) {
        // The main loop sends READY=1 once the listener accepts connections, STOPPING=1 when
        // the stop begins.
        if (g_run != nullptr)
            g_run();
    }
    // Sent even when the first message failed and the server was not run; the result is 0 in both
    // cases.
    NotifyServiceState("STATUS=Stopped");
    return 0;
}

int RegisterEventSourceKey() { return 0; }

}  // namespace marlox
