#include "config/CLoadConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/FileDescriptor.h"
#include "base/ResultCodes.h"
#include "base/fs/OwnFiles.h"

namespace marlox {

namespace {

constexpr size_t kMaxLine = 8192;  // a logical line holds at most 8191 bytes
const char kBom[] = "\xEF\xBB\xBF";

void TrimSpaces(std::string& s) {
    size_t begin = s.find_first_not_of(' ');
    if (begin == std::string::npos) {
        s.clear();
        return;
    }
    size_t end = s.find_last_not_of(' ');
    s = s.substr(begin, end - begin + 1);
}

bool IsHeader(const std::string& line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

// A value whose last byte is a backslash would put that backslash right before the closing
// quote, where the line reader takes it for an escaped quote. Such values (a backslash followed
// by zero or more spaces at the end) are written with one extra space before the closing quote,
// and the reader drops that space again; every other value is written and read unchanged.
bool EndsWithBackslashAndSpaces(const std::string& s) {
    size_t end = s.find_last_not_of(' ');
    return end != std::string::npos && s[end] == '\\';
}

}  // namespace

CLoadConfig::~CLoadConfig() { Close(); }

std::string CLoadConfig::NumberedKey(const char* key, int index) {
    std::string numbered = key;
    if (index != 0)
        numbered += std::to_string(index);
    return numbered;
}

std::string CLoadConfig::ReadLine(size_t& offset) const {
    const size_t size = text_.size();
    const size_t start = offset;
    size_t i = start;
    bool quoted = false;
    while (i < size) {
        char c = text_[i];
        if (c == '"') {
            if (i == start || text_[i - 1] != '\\')
                quoted = !quoted;
        } else if (!quoted && (c == '\r' || c == '\n')) {
            break;
        }
        ++i;
    }
    if (i - start >= kMaxLine)
        throw static_cast<int>(ERR_CONFIG_FILE_LINE_TOO_LONG);
    std::string line = text_.substr(start, i - start);
    if (i >= size)
        offset = std::string::npos;
    else if (text_[i] == '\r' && i + 1 < size && text_[i + 1] == '\n')
        offset = i + 2;
    else
        offset = i + 1;
    if (offset != std::string::npos && offset >= size)
        offset = std::string::npos;
    if (line.size() > 2 && line.compare(0, 3, kBom) == 0)
        line.erase(0, 3);
    TrimSpaces(line);
    return line;
}

void CLoadConfig::OpenRead(const std::string& fileName) {
    Close();
    fileName_ = fileName;
    writing_ = false;
    CDiskFile file;
    if (file.Open(fileName.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0)
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    // The configuration holds every user's password digest: no share may serve it.
    fs::OwnFiles::AddOpen(fileName, file.Descriptor());
    uint64_t size = file.Size();
    if (size == ~uint64_t{0} || size > (uint64_t{1} << 30))
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    text_.resize(static_cast<size_t>(size));
    if (size > 0 && file.Read(text_.data(), static_cast<uint32_t>(size)) != size) {
        text_.clear();
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    }
    file.Close();
    size_t offset = text_.empty() ? std::string::npos : 0;
    while (offset != std::string::npos) {
        std::string line = ReadLine(offset);
        if (IsHeader(line)) {
            sectionNames_.push_back(line.substr(1, line.size() - 2));
            sectionStarts_.push_back(offset == std::string::npos ? text_.size() : offset);
        }
    }
    SelectSection("General");
}

void CLoadConfig::OpenWrite(const std::string& fileName) {
    Close();
    fileName_ = fileName;
    // The new text goes to a temporary file beside config.ini, held under an exclusive advisory
    // lock: a second save meets the lock and fails, as a second writer of the file did.
    const std::string temporary = fileName + ".tmp";
    if (lock_.Open(temporary.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_NONE, 0600) !=
        0)
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    // The file may have existed with a wider mode: it holds password digests.
    ::fchmod(lock_.Descriptor(), 0600);
    fs::OwnFiles::AddOpen(temporary, lock_.Descriptor());
    writing_ = true;
    text_.clear();
    SelectSection("General");
}

void CLoadConfig::SelectSection(const std::string& name) {
    currentSection_ = name;
    if (writing_) {
        text_ += '[';
        text_ += name;
        text_ += "]\r\n";
    }
}

bool CLoadConfig::FindValue(const char* key, int index, std::string& value) const {
    size_t section = 0;
    while (section < sectionNames_.size() && sectionNames_[section] != currentSection_)
        ++section;
    if (section == sectionNames_.size())
        return false;
    const std::string numbered = NumberedKey(key, index);
    size_t offset = sectionStarts_[section];
    if (offset >= text_.size())
        return false;
    while (offset != std::string::npos) {
        std::string line = ReadLine(offset);
        if (line.compare(0, numbered.size(), numbered) == 0) {
            size_t i = numbered.size();
            while (i < line.size() && line[i] == ' ')
                ++i;
            if (i < line.size() && line[i] == '=') {
                value = line.substr(i + 1);
                TrimSpaces(value);
                return true;
            }
        }
        if (IsHeader(line))
            return false;
    }
    return false;
}

int CLoadConfig::ReadInt(const char* key, int& out, int defaultValue, int index) {
    std::string value;
    if (FindValue(key, index, value)) {
        // "%d" semantics: leading white space and a sign, digits up to the first other byte.
        const char* p = value.c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            ++p;
        const char* digits = p;
        if (*digits == '+' || *digits == '-')
            ++digits;
        if (*digits >= '0' && *digits <= '9') {
            // A number beyond the range of int reads as the nearest limit.
            long long number = std::strtoll(p, nullptr, 10);
            out = static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX));
            return 0;
        }
    }
    out = defaultValue;
    return 1;
}

void CLoadConfig::WriteInt(const char* key, int value, int index) {
    text_ += NumberedKey(key, index);
    text_ += '=';
    text_ += std::to_string(value);
    text_ += "\r\n";
}

void CLoadConfig::ExchangeInt(const char* key, int& value, int defaultValue, int index) {
    if (!writing_)
        ReadInt(key, value, defaultValue, index);
    else if (value != defaultValue)
        WriteInt(key, value, index);
}

int CLoadConfig::ReadString(const char* key, std::string& out, const char* defaultValue, int index) {
    std::string value;
    if (!FindValue(key, index, value)) {
        out = defaultValue ? defaultValue : "";
        return 1;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string inner = value.substr(1, value.size() - 2);
        std::string unescaped;
        unescaped.reserve(inner.size());
        for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') {
                unescaped += '"';
                ++i;
            } else {
                unescaped += inner[i];
            }
        }
        if (EndsWithBackslashAndSpaces(unescaped) && unescaped.back() == ' ')
            unescaped.pop_back();
        out = std::move(unescaped);
    } else if (value == "\"") {
        out.clear();  // one double quote: starts and ends with it, nothing inside
    }
    return 0;
}

void CLoadConfig::WriteString(const char* key, const std::string& value, int index) {
    text_ += NumberedKey(key, index);
    text_ += "= \"";
    for (char c : value) {
        if (c == '"')
            text_ += '\\';
        text_ += c;
    }
    if (EndsWithBackslashAndSpaces(value))
        text_ += ' ';
    text_ += "\"\r\n";
}

void CLoadConfig::ExchangeString(const char* key, std::string& value, const char* defaultValue, int index) {
    if (!writing_) {
        ReadString(key, value, defaultValue, index);
        return;
    }
    if (defaultValue != nullptr && value == defaultValue)
        return;
    WriteString(key, value, index);
}

size_t CLoadConfig::StringLineLength(const char* key, const std::string& value, int index) {
    // key, "= \"", the value with its quotes escaped, the space after a final backslash, "\"".
    const size_t quotes = static_cast<size_t>(std::count(value.begin(), value.end(), '"'));
    return NumberedKey(key, index).size() + 3 + value.size() + quotes + (EndsWithBackslashAndSpaces(value) ? 1 : 0) + 1;
}

bool CLoadConfig::StringFits(const char* key, const std::string& value, int maxIndex) {
    // A NUL byte would cut the value short wherever it is used as C text.
    return value.find('\0') == std::string::npos && StringLineLength(key, value, maxIndex) <= kMaxLineLength;
}

bool CLoadConfig::SectionNameFits(const std::string& name) {
    return name.find_first_of(std::string("\r\n\"\0", 4)) == std::string::npos && name.size() + 2 <= kMaxLineLength;
}

void CLoadConfig::ListSections(const std::string& prefix, std::vector<std::string>& out) const {
    for (const std::string& name : sectionNames_) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(name.substr(prefix.size()));
    }
}

void CLoadConfig::Save(bool durable) {
    if (!writing_ || !lock_.IsOpen())
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    const std::string temporary = fileName_ + ".tmp";
    bool ok = lock_.Write(kBom, 3) == 3;
    ok = ok && (text_.empty() || lock_.Write(text_.data(), static_cast<uint32_t>(text_.size())) == text_.size());
    ok = ok && (!durable || lock_.Sync() == 0);
    ok = ok && ::rename(temporary.c_str(), fileName_.c_str()) == 0;
    fs::OwnFiles::Remove(temporary);
    if (!ok) {
        ::unlink(temporary.c_str());
        lock_.Close();
        throw static_cast<int>(ERR_CONFIG_CANNOT_OPEN);
    }
    // The new file has the temporary file's identity.
    fs::OwnFiles::AddOpen(fileName_, lock_.Descriptor());
    if (!durable) {
        lock_.Close();
        return;
    }
    // The rename is made durable by flushing the folder that holds it.
    std::string folder = ".";
    size_t slash = fileName_.rfind('/');
    if (slash != std::string::npos)
        folder = slash == 0 ? "/" : fileName_.substr(0, slash);
    if (FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.IsOpen())
        ::fsync(dir.Get());
    lock_.Close();
}

void CLoadConfig::Close() {
    if (lock_.IsOpen()) {
        // Opened for writing and never saved: the temporary file goes, config.ini is untouched.
        ::unlink((fileName_ + ".tmp").c_str());
        fs::OwnFiles::Remove(fileName_ + ".tmp");
        lock_.Close();
    }
    text_.clear();
    text_.shrink_to_fit();
    sectionNames_.clear();
    sectionStarts_.clear();
    writing_ = false;
}

}  // namespace marlox
