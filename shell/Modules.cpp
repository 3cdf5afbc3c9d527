/*
 * Keeps a fixed table of command-line handlers that plug-ins fill and the argument parser
 * consults. LoadModule opens a shared object, looks up its load_module symbol and passes it
 * g_services, through which the plug-in reaches RegisterCommandLineHandler. Nothing here takes a
 * lock.
 */
#include "shell/Modules.h"

#include <dlfcn.h>

#include "base/ResultCodes.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"

namespace marlox {

namespace {

CommandLineHandler g_handlers[kMaxCommandLineHandlers];
int g_handlerCount = 0;

struct LoadedModule {
    std::string fileName;
    void* handle;
};
std::vector<LoadedModule> g_loadedModules;

ModuleServices g_services{&RegisterCommandLineHandler};

}  // namespace

int RegisterCommandLineHandler(CommandLineHandler handler) {
    if (handler == nullptr || g_handlerCount >= kMaxCommandLineHandlers)
        return ERR_CMDLINE_ADD_HANDLER;
    g_handlers[g_handlerCount++] = handler;
    return 0;
}

int HandlerCount() { return g_handlerCount; }

ModuleServices* GetModuleServices() { return &g_services; }

bool OfferToHandlers(int index, char** argv) {
    for (int j = 0; j < g_handlerCount; ++j) {
        // Offered index 3, a handler accepts by returning 4 or more; the first to accept ends the
        // search, so earlier registrations win.
        if (g_handlers[j](index, argv) > index)
            return true;
    }
    return false;
}

int LoadModule(const std::string& fileName) {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a
    // later call.
    void* handle = ::dlopen(fileName.c_str(), RTLD_NOW);
    if (handle == nullptr)
        return ERR_CANNOT_LOAD_MODULE;
    auto entry = reinterpret_cast<marlox_load_module_fn>(::dlsym(handle, "load_module"));
    if (entry == nullptr) {
        ::dlclose(handle);
        return ERR_CANNOT_FIND_GET_MODULE_INFO;
    }
    if (entry(&g_services) != 0) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_MODULE_LOADING_FAILED, fileName.c_str());
        ::dlclose(handle);
        return CoreMsg::ERR_MODULE_LOADING_FAILED;
    }
    g_loadedModules.push_back({fileName, handle});
    return 0;
}

}  // namespace marlox
