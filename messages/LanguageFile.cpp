// Language files: entries  identifier = "text"  found anywhere in the file.
#include <boost/xpressive/xpressive_static.hpp>
#include <cstring>
#include <string>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "net/CDiskFile.h"

namespace marlox {

void CMessageCatalog::SetTranslation(const char* identifier, const char* text, size_t length) {
    for (int i = 0; i < count_; ++i) {
        if (std::strcmp(identifiers_[i], identifier) == 0) {
            translations_[i] = std::make_unique<std::string>(text, length);
            return;
        }
    }
    ReportMessage(CoreCatalog, CoreMsg::ERR_ID_NOT_FOUND, identifier);
}

int CMessageCatalog::LoadLanguage(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return 0;
    if (std::strlen(name) >= 100) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_INVALID_LANGUAGE_NAME, name);
        return CoreMsg::ERR_INVALID_LANGUAGE_NAME;
    }
    std::string path = std::string("language/") + name + ".txt";
    return LoadMessageFile(path.c_str());
}

int CMessageCatalog::LoadMessageFile(const char* path) {
    using namespace boost::xpressive;
    ClearTranslations();
    CDiskFile file;
    const char* data = nullptr;
    if (file.Open(path, CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) == 0)
        data = static_cast<const char*>(file.MapAll());
    if (data == nullptr) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_CANNOT_LOAD_LANGUAGE_FILE, path);
        return CoreMsg::ERR_CANNOT_LOAD_LANGUAGE_FILE;
    }
    const char* end = data + file.MappedLength();
    // identifier, white space, "=", white space, "text" (any bytes but a double quote).
    static const cregex entry = (s1 = +_w) >> *_s >> '=' >> *_s >> '"' >> (s2 = *~as_xpr('"')) >> '"';
    for (cregex_iterator it(data, end, entry), last; it != last; ++it) {
        const cmatch& match = *it;
        std::string identifier = match[1].str();
        SetTranslation(identifier.c_str(), match[2].first, static_cast<size_t>(match[2].length()));
    }
    return 0;
}

}  // namespace marlox
