/*
 * Holds the built-in identifiers and English texts of the two global catalogues and looks messages
 * up by number. InitCatalogs ties each catalogue to its pair of tables and must run before the
 * first lookup, since a catalogue starts with a count of zero. After that, GetMessage prefers a
 * loaded translation and falls back to the English text, so clearing the translations brings the
 * English back.
 */
#include "messages/MessageCatalog.h"

#include <cstring>

#include "messages/Report.h"

namespace marlox {

CMessageCatalog CoreCatalog;
CMessageCatalog HttpCatalog;

namespace {

// Position is the message number, so the order must match the CoreMsg enum and kCoreTexts. A
// surplus entry does not compile, but a lacking one leaves a null pointer at the end, which Find
// would pass to strcmp.
const char* const kCoreIds[CoreMsg::COUNT] = {
    "MARLOXSERVER",
    "VERSION",
    "ERR_CANNOT_TRANSLATE",
    "ERR_ID_NOT_FOUND",
    "ERR_INVALID_FILE_FORMAT",
    "ERR_NOT_FOUND",
    "ERR_CANNOT_REPORT_NT",
    "ERR_CANNOT_REGISTER_SOURCE",
    "ERR_CANNOT_CREATE_EVENT_REG_KEY",
    "ERR_UNKNOWN_PARAMETER",
    "ERR_COMMAND_LINE_BAD_FORMATTING",
    "ERR_CANNOT_LOAD_LANGUAGE_FILE",
    "ERR_INVALID_LANGUAGE_NAME",
    "ERR_MODULE_LOADING_FAILED",
    "ERR_NOT_INSTALLED_AS_A_SERVICE",
    "ERR_LAUNCH_SERVICE",
    "ERR_NOT_PROPER_NETWORK_SHUTDOWN",
    "ERR_CANNOT_INIT_CONNECT",
    "ERR_CANNOT_CONNECT",
    "ERR_LISTENING_THREAD",
    "ERR_UNHANDLED_IO_MSG",
    "ERR_CANNOT_ATTACH",
    "ERR_NEW_ACCEPT_FAILED",
    "ERR_UNKNOWN_IO",
    "ERR_OPENSSLINITIALIZATION_FAILED",
};

// The conversions here are the reference for translations: SetTranslation compares against them,
// so changing a %s or %d means changing the arguments at the reporting call and the language files
// too.
const char* const kCoreTexts[CoreMsg::COUNT] = {
    "MarloxServer",
    " 0.4",
    "Cannot translate a string from UTF-8 to UTF-16",
    "Message identifier %s does not exist",
    "The syntax in %s message file is incorrect",
    "Message number %d does not exist",
    "Cannot report event to the NT event log",
    "Cannot register event source for NT event log",
    "Cannot create NT event log registry key",
    "Unknown command line parameter: %s",
    "Bad command line formatting: %s",
    "Cannot load language file: %s",
    "Invalid language given: %s",
    "Failed to load module: %s",
    "Marlox Server must be installed as a service before it can be launched as a service",
    "Marlox Server could not be launched as a service.",
    "Network module could not shutdown properly.",
    "Initialization of the socket connection module failed",
    "Cannot create a connecting socket",
    "Error on wait in the listening thread",
    "A IO message had no specific handler",
    "Failed to attach an existing socket to CSocket",
    "Cannot reinitiate a new AcceptEx call",
    "Unknown IO packet",
    "OPENSSL initialization failed",
};

const char* const kHttpIds[HttpMsg::COUNT] = {
    "ERR_NO_CONFIG_FILE",
    "ERR_HTTP_READ_HEADER_FAIL",
    "ERR_HTTP_HEADER_OVERFLOW",
    "ERR_HTTP_FLASH_UPLOAD",
    "ERR_HTTP_FLASH_UPLOAD_FAILED",
    "ERR_HTTP_HEADER_PARSING_ERROR",
    "ERR_HTTP_SEND_HEADER_FAIL",
    "ERR_HTTP_FULL_REQUEST_NO_CONTENT_LENGTH",
    "ERR_HTTP_FULL_REQUEST_SIZE_TOO_BIG",
    "ERR_HTTP_READ_ERROR",
    "ERR_HTTP_WRITE_ERROR",
};

const char* const kHttpTexts[HttpMsg::COUNT] = {
    "No config file found.",
    "Error reading HTTP header. Connection dropped.",
    "HTTP header buffer is full. Connection dropped.",
    "Error while receiving a flash upload.",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
};

}  // namespace

void InitCatalogs() {
    CoreCatalog.Init(CoreMsg::COUNT, kCoreIds, kCoreTexts);
    HttpCatalog.Init(HttpMsg::COUNT, kHttpIds, kHttpTexts);
    CoreCatalog.SetSibling(&HttpCatalog);
    HttpCatalog.SetSibling(&CoreCatalog);
}

// The new array starts with null pointers, meaning "not translated"; assigning it frees any
// earlier translations. The tables are kept by pointer, not copied.
void CMessageCatalog::Init(int count, const char* const* identifiers, const char* const* builtInTexts) {
    count_ = count;
    identifiers_ = identifiers;
    builtInTexts_ = builtInTexts;
    translations_ = std::make_unique<std::unique_ptr<std::string>[]>(static_cast<size_t>(count));
}

// The pointer returned for a translation stays valid only until that translation is replaced or
// cleared.
const char* CMessageCatalog::GetMessage(int number) const {
    // One unsigned comparison covers both ends: -1 becomes 4294967295, which is beyond any count,
    // and with 25 messages 24 passes while 25 is reported.
    if (static_cast<unsigned>(number) >= static_cast<unsigned>(count_)) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_NOT_FOUND, number);
        return nullptr;
    }
    if (translations_ && translations_[number])
        return translations_[number]->c_str();
    return builtInTexts_[number];
}

const char* CMessageCatalog::Identifier(int number) const {
    return static_cast<unsigned>(number) < static_cast<unsigned>(count_) ? identifiers_[number] : nullptr;
}

const char* CMessageCatalog::BuiltInText(int number) const {
    return static_cast<unsigned>(number) < static_cast<unsigned>(count_) ? builtInTexts_[number] : nullptr;
}

// The length ends at the first NUL, so text must be terminated.
void CMessageCatalog::SetTranslation(const char* identifier, const char* text) {
    SetTranslation(identifier, text, std::strlen(text));
}

void CMessageCatalog::ClearTranslations() {
    // Before Init there is no array to walk.
    if (!translations_)
        return;
    // Only the strings are freed; the array stays, ready for the next language file.
    for (int i = 0; i < count_; ++i)
        translations_[i].reset();
}

}  // namespace marlox
