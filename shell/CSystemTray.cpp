#include "shell/CSystemTray.h"

#include <dlfcn.h>

#include <cstdlib>

#include "messages/Report.h"
#include "shell/Shell.h"
#include "shell/TrayModule.h"

namespace marlox {

namespace {

CSystemTray* g_tray = nullptr;  // owned; created and destroyed on the main loop's thread
CSystemTray::Actions g_actions;
marlox_tray_host g_host{};  // handed to the module, which keeps it for the life of the process

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

void TraceLine(const char* line) { TraceWrite("%s", line); }

void OpenAdministration() {
    if (g_actions.openUrl != nullptr && g_actions.adminUrl != nullptr)
        g_actions.openUrl(g_actions.adminUrl());
}

void RequestStopFromTray() {
    if (g_actions.requestStop != nullptr)
        g_actions.requestStop();
}

void EndSession() {
    if (g_actions.endSession != nullptr)
        g_actions.endSession();
}

// The module's entry point, or null after reporting why there is none. The module stays
// loaded whatever happens next: a failed gtk_init may already have started GLib's threads.
marlox_tray_create_fn LoadTrayModule(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) {
        if (void* entry = ::dlsym(handle, MARLOX_TRAY_CREATE_SYMBOL); entry != nullptr)
            return reinterpret_cast<marlox_tray_create_fn>(entry);
    }
    // dlerror names the file and the reason (missing, not a shared object, built for another
    // version of this interface).
    const char* reason = ::dlerror();
    ReportError("The tray icon could not be loaded (%s): the server runs without it.",
                reason != nullptr ? reason : path.c_str());
    if (handle != nullptr)
        ::dlclose(handle);
    return nullptr;
}

}  // namespace

CSystemTray* CSystemTray::Instance() { return g_tray; }

std::string CSystemTray::ModulePath() {
#ifdef MARLOX_TRAY_MODULE
    return ProgramFolder() + "/" MARLOX_TRAY_MODULE;
#else
    return "";
#endif
}

bool CSystemTray::Create(const Actions& actions) {
    if (g_tray != nullptr)
        return true;
    // Without a display there is nothing to show: GTK is not even loaded.
    const std::string path = ModulePath();
    if (path.empty() || !HasDisplay())
        return false;
    static const marlox_tray_create_fn create = LoadTrayModule(path);
    if (create == nullptr)
        return false;
    g_actions = actions;
    g_host.trace_enabled = g_traceEnabled ? 1 : 0;
    g_host.trace = &TraceLine;
    g_host.open_administration = &OpenAdministration;
    g_host.request_stop = &RequestStopFromTray;
    g_host.end_session = &EndSession;
    const marlox_tray* operations = create(&g_host);
    if (operations == nullptr)
        return false;
    g_tray = new CSystemTray;
    g_tray->operations_ = operations;
    return true;
}

CSystemTray::~CSystemTray() {
    if (operations_ != nullptr)
        operations_->destroy();
}

void CSystemTray::Destroy() {
    delete g_tray;
    g_tray = nullptr;
}

void CSystemTray::Pump() { operations_->pump(); }

int CSystemTray::EventDescriptor() const { return operations_->event_descriptor(); }

}  // namespace marlox
