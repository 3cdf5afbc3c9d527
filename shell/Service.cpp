#include "shell/Service.h"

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

#include "messages/Report.h"
#include "messages/ResultCodes.h"
#include "shell/Shell.h"

namespace marlox {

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
    return std::string(path, static_cast<size_t>(n));
}

bool RunCommand(const char* const argv[]) {
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void SetServiceNames(const std::string& serviceName, const std::string& displayName) {
    g_serviceName = serviceName;
    g_displayName = displayName;
}

void SetServiceCallbacks(int (*run)(), void (*stop)()) {
    g_run = run;
    g_stop = stop;
}

std::string UnitFilePath() {
    const char* directory = std::getenv("MARLOX_UNIT_DIR");
    std::string folder = directory != nullptr && directory[0] != '\0' ? directory : "/etc/systemd/system";
    return folder + "/marlox-server.service";
}

std::string ServiceCommandLine() { return ExecutablePath() + " -s"; }

bool IsInstalledAsThisProgram() {
    std::ifstream unit(UnitFilePath());
    if (!unit)
        return false;
    const std::string expected = "ExecStart=" + ServiceCommandLine();
    std::string line;
    while (std::getline(unit, line)) {
        if (line == expected)
            return true;
    }
    return false;
}

int InstallService() {
    if (ExecutablePath().empty())
        return 1;
    std::ostringstream unit;
    unit << "[Unit]\n"
         << "Description=" << g_displayName << "\n"
         << "After=network.target\n\n"
         << "[Service]\n"
         << "Type=notify\n"
         << "ExecStart=" << ServiceCommandLine() << "\n"
         << "WorkingDirectory=" << ProgramFolder() << "\n"
         << "KillSignal=SIGTERM\n"
         << "TimeoutStopSec=30\n\n"
         << "[Install]\n"
         << "WantedBy=multi-user.target\n";
    const std::string path = UnitFilePath();
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out || !(out << unit.str()) || !out.flush()) {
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
        if (!RunCommand(reload) || !RunCommand(enable))
            ReportError("systemctl could not enable marlox-server.service");
    }
    return 0;
}

bool NotifyServiceState(const char* state) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || socketPath[0] == '\0')
        return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(socketPath);
    if (length >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';  // abstract socket
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    bool sent = ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                         addressLength) >= 0;
    int error = errno;
    ::close(fd);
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
    g_shell.runningAsService = true;
    if (NotifyServiceState("STATUS=start pending")) {
        // READY=1 is sent by the main loop once the listeners are started.
        if (g_run != nullptr)
            g_run();
    }
    NotifyServiceState("STATUS=stopped");
    return 0;
}

int RegisterEventSourceKey() { return 0; }

}  // namespace marlox
