#pragma once
// CLoadConfig: the reader or the writer of config.ini. One object is opened either for reading
// or for writing; each owner of settings has one routine that asks IsWriting() and then reads
// or writes the same keys in the same order. Every failure throws a result code as a plain int.
// Used by one thread at a time; no lock.

#include <string>
#include <vector>

#include "base/CDiskFile.h"

namespace marlox {

class CLoadConfig {
public:
    CLoadConfig() = default;
    virtual ~CLoadConfig();
    CLoadConfig(const CLoadConfig&) = delete;
    CLoadConfig& operator=(const CLoadConfig&) = delete;

    // Reads the whole file and builds the section lists; selects "General".
    // Throws ERR_CONFIG_CANNOT_OPEN or ERR_CONFIG_FILE_LINE_TOO_LONG.
    void OpenRead(const std::string& fileName);
    // Prepares a save: nothing touches fileName before Save(), which writes a temporary file in
    // the same folder, flushes it and renames it over fileName (mode 0600). A concurrent save
    // makes OpenWrite throw ERR_CONFIG_CANNOT_OPEN. Selects "General" (appending its header).
    void OpenWrite(const std::string& fileName);
    bool IsWriting() const { return writing_; }

    void SelectSection(const std::string& name);
    // 0 when found, 1 when not (out receives the default).
    int ReadInt(const char* key, int& out, int defaultValue, int index = 0);
    void WriteInt(const char* key, int value, int index = 0);
    // 0 when the key is present, 1 when absent (out receives the default).
    int ReadString(const char* key, std::string& out, const char* defaultValue = nullptr, int index = 0);
    void WriteString(const char* key, const std::string& value, int index = 0);
    void ExchangeString(const char* key, std::string& value, const char* defaultValue = nullptr, int index = 0);
    // Reading: ReadInt. Writing: WriteInt unless value equals defaultValue.
    void ExchangeInt(const char* key, int& value, int defaultValue, int index = 0);

    void ListSections(const std::string& prefix, std::vector<std::string>& out) const;

    // What the reader accepts, for callers that refuse a value before it is stored: a logical
    // line holds at most kMaxLineLength bytes.
    static constexpr size_t kMaxLineLength = 8191;
    // The length of the line WriteString(key, value, index) writes, line break excluded.
    static size_t StringLineLength(const char* key, const std::string& value, int index = 0);
    // True when WriteString's line for value is one the reader accepts (with any index up to
    // maxIndex) and gives back as value.
    static bool StringFits(const char* key, const std::string& value, int maxIndex = 0);
    // True when a section of this name can be written and found again: its header line fits,
    // and the name holds no line break and no double quote (the header is not quoted).
    static bool SectionNameFits(const std::string& name);
    // Throws ERR_CONFIG_CANNOT_OPEN when the file cannot be written. durable false leaves out the
    // flushes of the file and its folder: the rename still replaces the file whole, which a killed
    // process cannot undo, but a power cut may give back the file before it (for frequent small
    // changes, such as a share link's download count, on a thread that serves requests).
    void Save(bool durable = true);
    void Close();

    const std::string& Text() const { return text_; }

private:
    // Reads one logical line starting at offset; returns the trimmed line and moves offset past
    // its terminator (to npos at the end of the text). Throws ERR_CONFIG_FILE_LINE_TOO_LONG.
    std::string ReadLine(size_t& offset) const;
    bool FindValue(const char* key, int index, std::string& value) const;
    static std::string NumberedKey(const char* key, int index);

    std::string fileName_;
    bool writing_ = false;
    std::string currentSection_;
    std::vector<std::string> sectionNames_;
    std::vector<size_t> sectionStarts_;
    std::string text_;
    CDiskFile lock_;  // writing: the advisory lock that keeps a second save out
};

}  // namespace marlox
