#pragma once
// Plug-in modules: shared objects named with -p/--plugin, loaded with dlopen between the two
// command-line passes and never unloaded. A module exports the C function
//   extern "C" int load_module(marlox::ModuleServices* services);
// which returns 0 on success. Main thread only.

#include <string>
#include <vector>

namespace marlox {

// A handler gets (argument index, argument vector) and accepts the argument by returning a
// value greater than the index.
using CommandLineHandler = int (*)(int index, char** argv);

struct ModuleServices {
    int (*RegisterCommandLineHandler)(CommandLineHandler handler);
};

constexpr int kMaxCommandLineHandlers = 64;

// 0 or ERR_CMDLINE_ADD_HANDLER (null handler, or 64 already registered).
int RegisterCommandLineHandler(CommandLineHandler handler);
// 0, 13 (load_module failed: message 13 reported), ERR_CANNOT_LOAD_MODULE or
// ERR_CANNOT_FIND_GET_MODULE_INFO.
int LoadModule(const std::string& fileName);

// Offers argument index to the handlers in registration order; true when one accepts it.
bool OfferToHandlers(int index, char** argv);
int HandlerCount();

ModuleServices* GetModuleServices();

}  // namespace marlox

extern "C" {
typedef int (*marlox_load_module_fn)(marlox::ModuleServices* services);
}
