#include "shell/ServerHooks.h"

#include "config/CLoadConfig.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "shell/Service.h"
#include "shell/Shell.h"
#include "upnp/RedirectPort.h"

namespace marlox::hooks {

// TODO(#5): user directory.
void ClearUserProviders() {}
// The engine's result is not examined: a failed start shows as listeners that cannot listen.
void StartNetwork() {
    CNetwork::Start();
    // Listeners with RedirectIfIGD ask the UPnP gateway when they start.
    InstallPortRedirector();
}

// The engine's initialisation reports message 24 and ends the process itself on failure.
bool InitCrypto() { return CNetwork::InitOpenSSL() == 0; }

void ClearListeners() { listeners.clear(); }
// TODO(#6): user directory and HTTP listener.
void CreateServerObjects() {}
void SerializeAll(CLoadConfig&) {}
void ApplyNoUserSafetyRule() {}

void SerializeAllForSave(CLoadConfig& config) { config.Save(); }

void CreateTray() {}
void PumpTray() {}
void StartListeners() { marlox::StartListeners(); }

void NotifyServiceReady() {
    if (g_shell.runningAsService)
        NotifyServiceState("READY=1");
}

void StopListeners() { marlox::StopListeners(); }
void StopNetwork() { CNetwork::Stop(); }
void ShutdownUserProviders() {}
int FirstListenerPort() { return listeners.empty() ? -1 : listeners.front()->port; }

}  // namespace marlox::hooks
