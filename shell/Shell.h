#pragma once
// The process: start-up, command line, main loop, write-back and shutdown. Everything here runs
// on the main thread except RequestStop (any thread, signal handlers included) and
// SaveConfiguration (also called from a worker thread by the administration save).

#include <string>
#include <vector>

namespace marlox {

struct ShellState {
    bool alreadyRunning = false;
    std::string programFolder;    // directory of the executable, no trailing slash
    std::string defaultLanguage;  // "French" or empty
    bool serviceRequested = false;
    bool installRequested = false;
    bool adminConsoleRequested = false;
    std::vector<std::string> pluginPaths;
    std::string languageName;
    bool helpRequested = false;     // -h, --help
    bool versionRequested = false;  // --version
    // For --install: the account the service runs as (empty: the system account that
    // --install creates) and folders it may write besides its own (-w, repeatable).
    std::string serviceAccount;
    std::vector<std::string> writablePaths;
    bool serviceMode = false;
    bool runningAsService = false;
    bool configLoaded = false;
    // config.ini existed but could not be loaded: the write-back at exit does not replace it.
    // Cleared by a successful SaveConfiguration.
    bool configUnreadable = false;
};

extern ShellState g_shell;

// The folder of the executable (no trailing slash).
const std::string& ProgramFolder();

// Ends the main loop. Async-signal-safe.
void RequestStop();
int RunMainLoop();
void LoadConfiguration();
// Writes config.ini; saves of several threads run one after the other. 0 when written, 1 when
// no configuration was loaded (nothing written), else the writer's error code.
int SaveConfiguration();
// 0, 9 (unknown argument in the strict pass) or 10 (missing value).
int ParseCommandLine(int argc, char** argv, bool lenient);
std::string BuildAdminUrl();
void ShutdownServer();

// "Marlox Server 0.4".
extern const char kProductName[];
// The text printed by --help: usage and the options table.
std::string HelpText();

// What the console shows once the server listens: the port, the address of the
// administration on this machine, the addresses to give to others (one per local network
// address, then the internet address when a port forwarding made it known).
struct AddressesToOpen {
    int port = 0;
    std::string adminUrl;
    std::vector<std::string> lanAddresses;  // dotted IPv4 texts
    std::string externalAddress;            // empty when unknown
};
std::vector<std::string> AddressLines(const AddressesToOpen& addresses);

// Opens url with the desktop's opener (xdg-open), detached; a failure is silent.
void OpenInBrowser(const std::string& url);

// The whole program: start-up sequence, run, exit path. Returns the exit code.
int ServerMain(int argc, char** argv);

}  // namespace marlox
