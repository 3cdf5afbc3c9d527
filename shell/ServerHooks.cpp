#include "shell/ServerHooks.h"

#include <openssl/crypto.h>

#include "config/CLoadConfig.h"
#include "shell/Service.h"
#include "shell/Shell.h"

namespace marlox::hooks {

// TODO(#5): user directory.
void ClearUserProviders() {}
// TODO(#3): network engine.
void StartNetwork() {}

bool InitCrypto() {
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
}

// TODO(#3): listener list.
void ClearListeners() {}
// TODO(#6): user directory and HTTP listener.
void CreateServerObjects() {}
void SerializeAll(CLoadConfig&) {}
void ApplyNoUserSafetyRule() {}

void SerializeAllForSave(CLoadConfig& config) { config.Save(); }

void CreateTray() {}
void PumpTray() {}
void StartListeners() {}

void NotifyServiceReady() {
    if (g_shell.runningAsService)
        NotifyServiceState("READY=1");
}

void StopListeners() {}
void StopNetwork() {}
void ShutdownUserProviders() {}
int FirstListenerPort() { return -1; }

}  // namespace marlox::hooks
