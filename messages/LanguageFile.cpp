// Language files: entries  identifier = "text"  found anywhere in the file.
#include <boost/xpressive/xpressive_static.hpp>
#include <cstring>
#include <string>

#include "base/CDiskFile.h"
#include "messages/MessageCatalog.h"
#include "messages/Report.h"

namespace marlox {

namespace {

bool InSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// The arguments a printf format consumes, one token per argument: "*" for a width or precision
// taken from the arguments, else the length modifier and conversion letter ("d", "ls", "lld").
// Flags, widths and precisions written as digits do not change the arguments and are left out.
// Positional forms ("%1$s") and anything that is not a complete conversion give tokens of
// their own, so that they never compare equal to a plain conversion.
std::string ArgumentSignature(const char* text, size_t length) {
    std::string signature;
    const char* p = text;
    const char* end = text + length;
    auto digits = [&p, end] {
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
    };
    while (p < end) {
        if (*p++ != '%')
            continue;
        if (p < end && *p == '%') {
            ++p;
            continue;
        }
        const char* start = p;
        digits();
        if (p < end && *p == '$' && p > start) {
            signature.append("$").append(start, static_cast<size_t>(p - start)).push_back(',');
            ++p;
        } else {
            p = start;
        }
        while (p < end && InSet("-+ #0'I", *p))
            ++p;
        if (p < end && *p == '*') {
            signature.append("*,");
            ++p;
        } else {
            digits();
        }
        if (p < end && *p == '.') {
            ++p;
            if (p < end && *p == '*') {
                signature.append("*,");
                ++p;
            } else {
                digits();
            }
        }
        const char* modifier = p;
        while (p < end && InSet("hlLqjzZt", *p))
            ++p;
        if (p < end && InSet("diouxXeEfFgGaAcspnmCS", *p)) {
            ++p;
            signature.append(modifier, static_cast<size_t>(p - modifier)).push_back(',');
        } else {
            // An incomplete or unknown conversion.
            signature.append("?").append(modifier, static_cast<size_t>(p - modifier));
            if (p < end)
                signature.push_back(*p++);
            signature.push_back(',');
        }
    }
    return signature;
}

}  // namespace

int CMessageCatalog::Find(const char* identifier) const {
    for (int i = 0; i < count_; ++i) {
        if (std::strcmp(identifiers_[i], identifier) == 0)
            return i;
    }
    return -1;
}

void CMessageCatalog::SetTranslation(const char* identifier, const char* text, size_t length) {
    const int i = Find(identifier);
    if (i < 0) {
        // The language file is shared with the sibling catalogue: its entries are not faults.
        if (sibling_ == nullptr || sibling_->Find(identifier) < 0)
            ReportMessage(CoreCatalog, CoreMsg::ERR_ID_NOT_FOUND, identifier);
        return;
    }
    // The translation is used with the English text's arguments: one that consumes other
    // arguments would read past them or read them as the wrong type. It is refused and the
    // English text stays.
    const char* english = builtInTexts_[i];
    // A NUL byte would end the text that is shown there, leaving out the conversions after it:
    // such a translation is refused like one whose conversions differ.
    if (std::memchr(text, '\0', length) != nullptr ||
        ArgumentSignature(text, length) != ArgumentSignature(english, std::strlen(english))) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_INVALID_FILE_FORMAT, identifier);
        return;
    }
    translations_[i] = std::make_unique<std::string>(text, length);
}

namespace {

// "language/" + name + ".txt", or an empty text after reporting message 12 for a name of
// 100 bytes or more.
std::string LanguagePath(const char* name) {
    if (std::strlen(name) >= 100) {
        ReportMessage(CoreCatalog, CoreMsg::ERR_INVALID_LANGUAGE_NAME, name);
        return "";
    }
    return std::string("language/") + name + ".txt";
}

}  // namespace

int CMessageCatalog::LoadLanguage(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return 0;
    const std::string path = LanguagePath(name);
    if (path.empty())
        return CoreMsg::ERR_INVALID_LANGUAGE_NAME;
    return LoadMessageFile(path.c_str());
}

int CMessageCatalog::LoadMessageFile(const char* path) {
    CMessageCatalog* self = this;
    return LoadMessageFileInto(path, &self, 1);
}

int LoadMessageFileInto(const char* path, CMessageCatalog* const* catalogs, int count) {
    using namespace boost::xpressive;
    for (int c = 0; c < count; ++c)
        catalogs[c]->ClearTranslations();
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
        const std::string identifier = match[1].str();
        // The first catalogue that knows the identifier takes the entry; when none does, the
        // last one reports it (once, and not at all when it belongs to a sibling).
        int owner = count - 1;
        for (int c = 0; c < count; ++c) {
            if (catalogs[c]->Find(identifier.c_str()) >= 0) {
                owner = c;
                break;
            }
        }
        catalogs[owner]->SetTranslation(identifier.c_str(), match[2].first, static_cast<size_t>(match[2].length()));
    }
    return 0;
}

int LoadLanguageIntoCatalogs(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return 0;
    const std::string path = LanguagePath(name);
    if (path.empty())
        return CoreMsg::ERR_INVALID_LANGUAGE_NAME;
    CMessageCatalog* const both[] = {&CoreCatalog, &HttpCatalog};
    return LoadMessageFileInto(path.c_str(), both, 2);
}

}  // namespace marlox
