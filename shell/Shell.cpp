#include "shell/Shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/Allocator.h"
#include "base/FileDescriptor.h"
#include "base/ResultCodes.h"
#include "base/fs/CTempCommit.h"
#include "config/CLoadConfig.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "shell/CSystemTray.h"
#include "shell/Modules.h"
#include "shell/ServerHooks.h"
#include "shell/Service.h"
#include "web/CHTTPListener.h"

extern char** environ;

namespace marlox {

ShellState g_shell;

namespace {

// The stop event: an eventfd that the signal handlers and RequestStop write to, so that one
// signal releases the one waiting loop (reading it resets it, as an auto-reset event). Signal
// handlers and other threads read it, so it is a lock-free atomic.
std::atomic<int> g_stopEvent{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The single-instance lock: an abstract Unix socket bound for the life of the process.
FileDescriptor g_instanceSocket;

const char kConfigFile[] = "config.ini";

void CreateInstanceMutex() {
    g_instanceSocket.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!g_instanceSocket.IsOpen())
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static const char kName[] = "Marlox Server Mutex";
    // An abstract name begins with a zero byte and is released by the kernel at exit.
    std::memcpy(address.sun_path + 1, kName, sizeof(kName) - 1);
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof(kName) - 1);
    if (::bind(g_instanceSocket.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
        if (errno == EADDRINUSE)
            g_shell.alreadyRunning = true;
        g_instanceSocket.Reset();
    }
}

void CloseInstanceMutex() { g_instanceSocket.Reset(); }

std::string ComputeProgramFolder() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "";
    *slash = '\0';
    return path;
}

std::string ComputeDefaultLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return std::strncmp(value, "fr", 2) == 0 ? "French" : "";
    }
    return "";
}

extern "C" void OnStopSignal(int) { RequestStop(); }

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Ctrl+C and Ctrl+\ are answered as handled and do not stop the server.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGQUIT, &ignore, nullptr);
    // A peer that closes while we write must give EPIPE, not kill the process.
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

void OpenInBrowser(const std::string& url) {
    // Started detached; a missing xdg-open or a failure is silent.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    char program[] = "xdg-open";
    std::string argument = url;
    char* argv[] = {program, argument.data(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ) == 0) {
        // Reap it in the background so that no zombie stays.
        std::thread([pid] {
            int status;
            ::waitpid(pid, &status, 0);
        }).detach();
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

namespace {

// Waits for the stop event; timeoutMs < 0 waits without a time-out. True when it was signalled
// (the event is reset by the read). Display events on trayDescriptor (-1: none) also end the
// wait, so that the tray's menu answers at once rather than at the next 100 ms tick.
bool WaitForStop(int timeoutMs, int trayDescriptor) {
    const int fd = g_stopEvent.load();
    pollfd descriptors[2] = {{fd, POLLIN, 0}, {trayDescriptor, POLLIN, 0}};
    int n = ::poll(descriptors, trayDescriptor >= 0 ? 2 : 1, timeoutMs);
    if (n <= 0 || (descriptors[0].revents & POLLIN) == 0)
        return false;
    uint64_t value;
    return ::read(fd, &value, sizeof(value)) == sizeof(value);
}

// The console lines and the service status once the listeners are started. False when the
// first listener does not listen (its failure has been reported by the listener).
bool AnnounceListening() {
    AddressesToOpen addresses;
    addresses.port = hooks::ListeningPort();
    if (addresses.port < 0)
        return false;
    addresses.adminUrl = BuildAdminUrl();
    addresses.lanAddresses = hooks::LocalAddressTexts();
    addresses.externalAddress = hooks::ExternalAddressText();
    for (const std::string& line : AddressLines(addresses))
        ReportError("%s", line.c_str());
    return true;
}

// The desktop session ended under the tray icon: the settings are written back as at a stop,
// and the process ends at once (the display code it was called from cannot go on).
[[noreturn]] void EndWithSession() {
    if (!std::atomic_ref<bool>(g_shell.configUnreadable).load())
        SaveConfiguration();
    std::fflush(stdout);
    ::_exit(0);
}

void StartServer() {
    hooks::ClearUserProviders();
    hooks::StartNetwork();
    if (!hooks::InitCrypto()) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_OPENSSLINITIALIZATION_FAILED);
        std::exit(-1);
    }
    hooks::ClearListeners();
    LoadConfiguration();
}

}  // namespace

const std::string& ProgramFolder() { return g_shell.programFolder; }

void RequestStop() {
    const int fd = g_stopEvent.load();
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof(one));
        (void)ignored;
    }
}

int ParseCommandLine(int argc, char** argv, bool lenient) {
    g_shell.serviceRequested = false;
    g_shell.pluginPaths.clear();
    g_shell.writablePaths.clear();
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        auto is = [argument](const char* shortForm, const char* longForm) {
            return std::strcmp(argument, shortForm) == 0 || std::strcmp(argument, longForm) == 0;
        };
        if (is("-s", "--service")) {
            g_shell.serviceRequested = true;
        } else if (is("-i", "--install")) {
            g_shell.installRequested = true;
        } else if (is("-a", "--admin_console")) {
            g_shell.adminConsoleRequested = true;
        } else if (is("-h", "--help")) {
            g_shell.helpRequested = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            g_shell.versionRequested = true;
        } else if (is("-p", "--plugin") || is("-l", "--language") || is("-u", "--user") || is("-w", "--writable")) {
            if (i + 1 == argc)
                return 10;
            if (is("-p", "--plugin"))
                g_shell.pluginPaths.emplace_back(argv[i + 1]);
            else if (is("-l", "--language"))
                g_shell.languageName = argv[i + 1];
            else if (is("-u", "--user"))
                g_shell.serviceAccount = argv[i + 1];
            else
                g_shell.writablePaths.emplace_back(argv[i + 1]);
            ++i;
        } else if (!OfferToHandlers(i, argv)) {
            if (lenient)
                continue;
            ReportMessage(CoreCatalog, CoreMsg::ERR_UNKNOWN_PARAMETER, argument);
            return 9;
        }
    }
    return 0;
}

const char kProductName[] = "Marlox Server 0.4";

std::string HelpText() {
    return std::string("Usage: marlox-server [OPTION]...\n") +
           "Shares folders of this machine over HTTP on port 3334; the administration page is\n"
           "http://localhost:3334/?action=admin on this machine.\n"
           "\n"
           "  -l, --language NAME   report messages from language/NAME.txt (for example -l French)\n"
           "  -a, --admin_console   open the administration page in the browser\n"
           "  -p, --plugin FILE     load a plug-in module (a shared object exporting load_module);\n"
           "                        may repeat\n"
           "  -i, --install         install the systemd unit marlox-server.service and exit\n"
           "  -u, --user NAME       with -i: the account the service runs as (default: the system\n"
           "                        account marlox-server, created when missing)\n"
           "  -w, --writable PATH   with -i: a folder the service may write (a mapped folder outside\n"
           "                        /srv, /mnt and /media); may repeat\n"
           "  -s, --service         run as the systemd service (started by systemd only)\n"
           "  -h, --help            print this help and exit\n"
           "      --version         print the version and exit\n"
           "\n"
           "Exit codes: 0 normal end, 1 module or service start failure, 9 unknown argument,\n"
           "10 missing option value, 14 -s without the installed unit.\n";
}

std::vector<std::string> AddressLines(const AddressesToOpen& addresses) {
    std::vector<std::string> lines;
    const std::string port = std::to_string(addresses.port);
    // Port 80 is the one browsers assume: the address carries no port then.
    const std::string suffix = addresses.port == 80 ? "/" : ":" + port + "/";
    lines.push_back(std::string(kProductName) + " is listening on port " + port + ".");
    lines.push_back("Administration, on this machine only: " + addresses.adminUrl);
    for (const std::string& address : addresses.lanAddresses) {
        lines.push_back("Address for your local network: http://" + address);
        lines.back() += suffix;
    }
    if (!addresses.externalAddress.empty())
        lines.push_back("Address from the internet: http://" + addresses.externalAddress + suffix);
    return lines;
}

std::string BuildAdminUrl() {
    int port = hooks::FirstListenerPort();
    if (port < 0)
        return "";
    if (port == 80)
        return "http://localhost/?action=admin";
    return "http://localhost:" + std::to_string(port) + "/?action=admin";
}

void LoadConfiguration() {
    // A save cut off by the end of an earlier run (killed) leaves its temporary file, which holds
    // every password digest; so may the writing of a generated key. None is in use now.
    for (const std::string& leftover :
         {std::string(kConfigFile) + ".tmp", std::string(CHTTPListener::kGeneratedKey) + ".tmp",
          std::string(CHTTPListener::kGeneratedCertificate) + ".tmp"})
        fs::CTempCommit::RemoveLeftover(leftover);
    hooks::CreateServerObjects();
    {
        CLoadConfig config;
        try {
            config.OpenRead(kConfigFile);
            hooks::SerializeAll(config);
            config.Close();
        } catch (int) {
            ReportMessage(HttpCatalog, HttpMsg::ERR_NO_CONFIG_FILE);
            // The user's file survives a failed load: only a missing file is (re)created.
            g_shell.configUnreadable = ::access(kConfigFile, F_OK) == 0;
        }
    }
    hooks::ApplyNoUserSafetyRule();
    g_shell.configLoaded = true;
}

int SaveConfiguration() {
    if (!g_shell.configLoaded)
        return 1;
    // One save at a time in the process: a second one (another administrator's save, the
    // write-back at exit) waits for the first instead of failing on its temporary file.
    static std::mutex saving;
    std::lock_guard<std::mutex> guard(saving);
    CLoadConfig config;
    try {
        config.OpenWrite(kConfigFile);
        hooks::SerializeAllForSave(config);
        config.Close();
        // The file is now one this server wrote: the write-back at exit may replace it. A
        // worker thread (the administration save) may clear the flag while the main thread
        // reads it at exit.
        std::atomic_ref<bool>(g_shell.configUnreadable).store(false);
    } catch (int code) {
        std::printf("\nLoadConfig error code: %d\n", code);
        std::fflush(stdout);
        return code != 0 ? code : 1;
    }
    return 0;
}

int RunMainLoop() {
    StartServer();
    if (g_shell.adminConsoleRequested) {
        OpenInBrowser(BuildAdminUrl());
        if (g_shell.alreadyRunning) {
            g_shell.configLoaded = false;
            return 0;
        }
    }
    // A service has no desktop: the icon is for the interactive run only.
    if (!g_shell.runningAsService) {
        CSystemTray::Actions actions;
        actions.adminUrl = &BuildAdminUrl;
        actions.openUrl = &OpenInBrowser;
        actions.requestStop = &RequestStop;
        actions.endSession = &EndWithSession;
        CSystemTray::Create(actions);
    }
    hooks::StartListeners();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (AnnounceListening()) {
        hooks::NotifyServiceReady();
    } else if (g_shell.runningAsService) {
        // systemd is never told the service is ready: its start fails, with this status.
        hooks::NotifyServiceCannotListen();
        return 0;
    }
    CSystemTray* tray = CSystemTray::Instance();
    const int trayDescriptor = tray != nullptr ? tray->EventDescriptor() : -1;
    for (;;) {
        if (WaitForStop(g_shell.runningAsService ? -1 : 100, trayDescriptor)) {
            hooks::NotifyServiceStopping();
            return 0;
        }
        if (tray != nullptr)
            tray->Pump();
    }
}

void ShutdownServer() {
    FileDescriptor(g_stopEvent.exchange(-1)).Reset();
    hooks::StopListeners();
    hooks::StopNetwork();
    hooks::ShutdownUserProviders();
    CoreCatalog.ClearTranslations();
    HttpCatalog.ClearTranslations();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CloseInstanceMutex();
}

int ServerMain(int argc, char** argv) {
    ConfigureAllocator();
    InitTrace();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    CreateInstanceMutex();
    g_shell.programFolder = ComputeProgramFolder();
    g_shell.defaultLanguage = ComputeDefaultLanguage();
    InitCatalogs();
    // The stop event exists from the start so that a SIGTERM during start-up is not lost.
    g_stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    InstallSignalHandlers();
    if (RegisterEventSourceKey() != 0)
        ReportMessage(CoreCatalog, CoreMsg::ERR_CANNOT_CREATE_EVENT_REG_KEY);
    if (!g_shell.defaultLanguage.empty())
        LoadLanguageIntoCatalogs(g_shell.defaultLanguage.c_str());

    int exitCode = ParseCommandLine(argc, argv, true);
    if (exitCode == 0 && (g_shell.helpRequested || g_shell.versionRequested)) {
        // Answered before anything else is loaded or started.
        const std::string text = g_shell.helpRequested ? HelpText() : std::string(kProductName) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else if (exitCode == 0) {
        if (!g_shell.languageName.empty())
            LoadLanguageIntoCatalogs(g_shell.languageName.c_str());
        for (const std::string& path : g_shell.pluginPaths) {
            if (LoadModule(path) != 0) {
                exitCode = 1;
                break;
            }
        }
    }
    if (exitCode == 0 && (g_shell.helpRequested || g_shell.versionRequested)) {
        // Nothing more to do: the exit path.
    } else if (exitCode == 0 && g_shell.installRequested) {
        SetServiceNames("Marlox Server 0.4", "Marlox Server 0.4");
        InstallService();
    } else if (exitCode == 0) {
        g_shell.serviceRequested = false;
        g_shell.pluginPaths.clear();
        exitCode = ParseCommandLine(argc, argv, false);
        if (exitCode == 0) {
            g_shell.serviceMode = g_shell.serviceRequested;
            SetServiceNames("Marlox Server 0.4", "Marlox Server 0.4");
            SetServiceCallbacks(&RunMainLoop, &RequestStop);
            int d = StartAsService();
            if (d == 14)
                ReportMessage(CoreCatalog, CoreMsg::ERR_NOT_INSTALLED_AS_A_SERVICE);
            else if (d == 1)
                ReportMessage(CoreCatalog, CoreMsg::ERR_LAUNCH_SERVICE);
            exitCode = d;
            if (d == 0 && !g_shell.runningAsService)
                RunMainLoop();
        }
    }
    // A config.ini that exists but could not be loaded is the user's: the write-back at exit
    // leaves it alone (an explicit save from the administration still writes it).
    if (!std::atomic_ref<bool>(g_shell.configUnreadable).load())
        SaveConfiguration();
    ShutdownServer();
    // The icon goes last, as the process ends.
    CSystemTray::Destroy();
    return exitCode;
}

}  // namespace marlox
