#include "shell/ServerHooks.h"

#include "config/CLoadConfig.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "shell/Service.h"
#include "shell/Shell.h"
#include "upnp/RedirectPort.h"
#include "users/CUserProvider.h"
#include "users/VfsCursor.h"

namespace marlox::hooks {

namespace {

// The live user directory, when the one registered is the classic one.
std::shared_ptr<CClassicUserProvider> LiveUserDirectory() {
    return std::dynamic_pointer_cast<CClassicUserProvider>(GetUserDirectory());
}

}  // namespace

void ClearUserProviders() { marlox::ClearUserProviders(); }
// The engine's result is not examined: a failed start shows as listeners that cannot listen.
void StartNetwork() {
    CNetwork::Start();
    // Listeners with RedirectIfIGD ask the UPnP gateway when they start.
    InstallPortRedirector();
}

// The engine's initialisation reports message 24 and ends the process itself on failure.
bool InitCrypto() { return CNetwork::InitOpenSSL() == 0; }

void ClearListeners() { listeners.clear(); }
// TODO(#6): the HTTP listener.
void CreateServerObjects() {
    // The user directory: created, registered (it becomes the live one), loaded afterwards.
    // Listings refuse the program's own folder.
    SetProgramFolder(ProgramFolder());
    RegisterUserProvider(std::make_shared<CClassicUserProvider>());
}
void SerializeAll(CLoadConfig& config) {
    if (auto directory = LiveUserDirectory()) {
        std::lock_guard<std::mutex> lock(directory->Mutex());
        directory->Serialize(config);
    }
}
void ApplyNoUserSafetyRule() {}

void SerializeAllForSave(CLoadConfig& config) {
    // Users first, written while the live directory's lock keeps saves and requests out.
    if (auto directory = LiveUserDirectory()) {
        std::lock_guard<std::mutex> lock(directory->Mutex());
        directory->Serialize(config);
    }
    config.Save();
}

void CreateTray() {}
void PumpTray() {}
void StartListeners() { marlox::StartListeners(); }

void NotifyServiceReady() {
    if (g_shell.runningAsService)
        NotifyServiceState("READY=1");
}

void StopListeners() { marlox::StopListeners(); }
void StopNetwork() { CNetwork::Stop(); }
void ShutdownUserProviders() { marlox::ShutdownUserProviders(); }
int FirstListenerPort() { return listeners.empty() ? -1 : listeners.front()->port; }

}  // namespace marlox::hooks
