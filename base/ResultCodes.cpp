/*
 * Maps result codes to their names by table position and keeps a separate last result for each
 * thread.
 */
#include "base/ResultCodes.h"

namespace marlox {

namespace {
// Entries must stand in the numeric order of the codes, since ResultName uses the distance from
// ERR_UNICODE_TRANSLATION as the index.
const char* const kResultNames[] = {
    "ERR_UNICODE_TRANSLATION",
    "ERR_CANNOT_CREATE_FILE",
    "ERR_CANNOT_CLOSE_FILE_HANDLE",
    "ERR_CANNOT_CLOSE_FILE_MAPPING",
    "ERR_CANNOT_MAP_FILE",
    "ERR_CMDLINE_ADD_HANDLER",
    "ERR_CANNOT_LOAD_MODULE",
    "ERR_CANNOT_FIND_GET_MODULE_INFO",
    "ERR_CANNOT_GET_MODULE_INFO",
    "ERR_TOO_SMALL_BUFFER",
    "ERR_NO_PARENT_FOLDER",
    "ERR_CANT_GETFULLPATH",
    "ERR_CONFIG_FILE_LINE_TOO_LONG",
    "ERR_CONFIG_INVALID",
    "ERR_CONFIG_CANNOT_OPEN",
    "ERR_SERVICE_CANNOT_OPEN_SERVICE",
    "ERR_SERVICE_CANNOT_OPEN_SC_MANAGER",
    "ERR_SERVICE_CANNOT_CHANGE_SERVICE_CONFIG",
    "ERR_SERVICE_CANNOT_STOP",
    "ERR_SERVICE_DELETESERVICE_FAILED",
    "ERR_WSAVERNOTSUPPORTED",
    "ERR_CANNOT_CREATE_SERVER",
    "ERR_PORT_ALREADY_USED",
    "ERR_CIRC_BUFFER_FULL",
    "ERR_SOCKET_READ",
    "ERR_SOCKET_WRITE",
    "ERR_SOCKET_NOOV",
    "ERR_SSL_CONNECTION_CLOSED",
    "ERR_SSL_SOCKET_CLOSED",
};
// Stops the build when a name is missing or extra; two swapped names would still pass.
static_assert(sizeof(kResultNames) / sizeof(kResultNames[0]) == ERR_SSL_SOCKET_CLOSED - kResultBase);

thread_local int t_lastResult = 0;
}  // namespace

const char* ResultName(int code) {
    if (code == 0)
        return "OK";
    // Keeps the index inside the table; an unknown code gives null, which callers must check
    // before printing.
    if (code < ERR_UNICODE_TRANSLATION || code > ERR_SSL_SOCKET_CLOSED)
        return nullptr;
    return kResultNames[code - ERR_UNICODE_TRANSLATION];
}

void SetLastResult(int code) { t_lastResult = code; }
int GetLastResult() { return t_lastResult; }

}  // namespace marlox
