#pragma once
// General result codes. Operations return 0 for success or one of these codes; the
// configuration reader throws them as plain ints. They are not message numbers.

namespace marlox {

constexpr int kResultBase = 1 << 24;  // 16777216

enum ResultCode : int {
    ERR_UNICODE_TRANSLATION = kResultBase + 1,
    ERR_CANNOT_CREATE_FILE,
    ERR_CANNOT_CLOSE_FILE_HANDLE,
    ERR_CANNOT_CLOSE_FILE_MAPPING,
    ERR_CANNOT_MAP_FILE,
    ERR_CMDLINE_ADD_HANDLER,
    ERR_CANNOT_LOAD_MODULE,
    ERR_CANNOT_FIND_GET_MODULE_INFO,
    ERR_CANNOT_GET_MODULE_INFO,
    ERR_TOO_SMALL_BUFFER,
    ERR_NO_PARENT_FOLDER,
    ERR_CANT_GETFULLPATH,
    ERR_CONFIG_FILE_LINE_TOO_LONG,
    ERR_CONFIG_INVALID,
    ERR_CONFIG_CANNOT_OPEN,
    ERR_SERVICE_CANNOT_OPEN_SERVICE,
    ERR_SERVICE_CANNOT_OPEN_SC_MANAGER,
    ERR_SERVICE_CANNOT_CHANGE_SERVICE_CONFIG,
    ERR_SERVICE_CANNOT_STOP,
    ERR_SERVICE_DELETESERVICE_FAILED,
    ERR_WSAVERNOTSUPPORTED,
    ERR_CANNOT_CREATE_SERVER,
    ERR_PORT_ALREADY_USED,
    ERR_CIRC_BUFFER_FULL,
    ERR_SOCKET_READ,
    ERR_SOCKET_WRITE,
    ERR_SOCKET_NOOV,
    ERR_SSL_CONNECTION_CLOSED,
    ERR_SSL_SOCKET_CLOSED,
};

static_assert(ERR_UNICODE_TRANSLATION == 16777217);
static_assert(ERR_CONFIG_CANNOT_OPEN == 16777231);
static_assert(ERR_SSL_SOCKET_CLOSED == 16777245);

// The name of a result code ("ERR_CONFIG_CANNOT_OPEN"), "OK" for 0, nullptr for any other value.
const char* ResultName(int code);

// The calling thread's last result (set by operations that return null, e.g. CDiskFile::Map).
void SetLastResult(int code);
int GetLastResult();

}  // namespace marlox
