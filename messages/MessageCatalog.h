#pragma once
// Message catalogues: message numbers to report texts, with optional translations loaded
// from a language file. The two process-wide catalogues are initialised on the main thread
// before anything can report, and translations change only before the network engine starts
// and after it stops, so readers on worker threads take no lock.

#include <memory>
#include <string>

namespace marlox {

class CMessageCatalog {
public:
    // Sets the tables (which must outlive the catalogue) and clears every translation.
    void Init(int count, const char* const* identifiers, const char* const* builtInTexts);

    // The translation if one is loaded, else the built-in text. A number out of range
    // (compared unsigned) reports CoreCatalog message 5 and returns nullptr.
    const char* GetMessage(int number) const;

    // Stores a copy of text as the translation of the message named identifier. An unknown
    // identifier reports CoreCatalog message 3, unless it belongs to the sibling catalogue
    // (both catalogues read the same language file and each takes only its own entries).
    // A text whose printf conversions differ from the built-in text's (count, order, length
    // modifiers and letters) is refused, the English text stays, and CoreCatalog message 4
    // reports it with the identifier.
    void SetTranslation(const char* identifier, const char* text, size_t length);
    void SetTranslation(const char* identifier, const char* text);

    void ClearTranslations();

    // "language/" + name + ".txt": 0, 11 (file missing, empty or unreadable) or 12 (name of
    // 100 bytes or more). A null or empty name does nothing and returns 0.
    int LoadLanguage(const char* name);
    int LoadMessageFile(const char* path);

    // The catalogue that shares the language files with this one (set by InitCatalogs): its
    // identifiers are not reported as unknown by this one.
    void SetSibling(const CMessageCatalog* sibling) { sibling_ = sibling; }
    // Number of the message named identifier (byte for byte), -1 when none.
    int Find(const char* identifier) const;

    int Count() const { return count_; }
    const char* Identifier(int number) const;
    const char* BuiltInText(int number) const;

private:
    int count_ = 0;
    const char* const* identifiers_ = nullptr;
    const char* const* builtInTexts_ = nullptr;
    std::unique_ptr<std::unique_ptr<std::string>[]> translations_;
    const CMessageCatalog* sibling_ = nullptr;
};

// Reads one language file into several catalogues at once: every entry goes to the first
// catalogue that has its identifier; an identifier that none has is reported once (message 3),
// and a file that cannot be loaded is reported once (message 11). Every catalogue is cleared
// first. 0 or 11.
int LoadMessageFileInto(const char* path, CMessageCatalog* const* catalogs, int count);
// LoadLanguage for CoreCatalog and HttpCatalog together, reading the file once: 0, 11 or 12,
// each failure reported once. A null or empty name does nothing.
int LoadLanguageIntoCatalogs(const char* name);

extern CMessageCatalog CoreCatalog;
extern CMessageCatalog HttpCatalog;

// Fills both catalogues with their built-in English texts; each is the other's sibling.
void InitCatalogs();

// Message numbers of CoreCatalog.
namespace CoreMsg {
enum : int {
    MARLOXSERVER = 0,
    VERSION,
    ERR_CANNOT_TRANSLATE,
    ERR_ID_NOT_FOUND,
    ERR_INVALID_FILE_FORMAT,
    ERR_NOT_FOUND,
    ERR_CANNOT_REPORT_NT,
    ERR_CANNOT_REGISTER_SOURCE,
    ERR_CANNOT_CREATE_EVENT_REG_KEY,
    ERR_UNKNOWN_PARAMETER,
    ERR_COMMAND_LINE_BAD_FORMATTING,
    ERR_CANNOT_LOAD_LANGUAGE_FILE,
    ERR_INVALID_LANGUAGE_NAME,
    ERR_MODULE_LOADING_FAILED,
    ERR_NOT_INSTALLED_AS_A_SERVICE,
    ERR_LAUNCH_SERVICE,
    ERR_NOT_PROPER_NETWORK_SHUTDOWN,
    ERR_CANNOT_INIT_CONNECT,
    ERR_CANNOT_CONNECT,
    ERR_LISTENING_THREAD,
    ERR_UNHANDLED_IO_MSG,
    ERR_CANNOT_ATTACH,
    ERR_NEW_ACCEPT_FAILED,
    ERR_UNKNOWN_IO,
    ERR_OPENSSLINITIALIZATION_FAILED,
    COUNT
};
}  // namespace CoreMsg

// Message numbers of HttpCatalog.
namespace HttpMsg {
enum : int {
    ERR_NO_CONFIG_FILE = 0,
    ERR_HTTP_READ_HEADER_FAIL,
    ERR_HTTP_HEADER_OVERFLOW,
    ERR_HTTP_FLASH_UPLOAD,
    ERR_HTTP_FLASH_UPLOAD_FAILED,
    ERR_HTTP_HEADER_PARSING_ERROR,
    ERR_HTTP_SEND_HEADER_FAIL,
    ERR_HTTP_FULL_REQUEST_NO_CONTENT_LENGTH,
    ERR_HTTP_FULL_REQUEST_SIZE_TOO_BIG,
    ERR_HTTP_READ_ERROR,
    ERR_HTTP_WRITE_ERROR,
    COUNT
};
}  // namespace HttpMsg

}  // namespace marlox
