// A plug-in module for the tests, built in several forms from this one source:
//   MARLOX_MODULE_ACCEPT_FOO  registers a handler that accepts "--foo" and "--foo-value"'s value;
//   MARLOX_MODULE_FAIL        registers a handler, then makes load_module return 5;
//   MARLOX_MODULE_NO_EXPORT   exports no load_module at all.
#include <cstring>

#include "shell/Modules.h"

namespace {

[[maybe_unused]] int AcceptFoo(int index, char** argv) {
    return std::strcmp(argv[index], "--foo") == 0 ? index + 1 : index;
}

}  // namespace

#ifndef MARLOX_MODULE_NO_EXPORT
extern "C" __attribute__((visibility("default"))) int load_module(marlox::ModuleServices* services) {
    if (services->RegisterCommandLineHandler(&AcceptFoo) != 0)
        return 2;
#ifdef MARLOX_MODULE_FAIL
    return 5;
#else
    return 0;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int some_other_entry() { return 0; }
#endif
