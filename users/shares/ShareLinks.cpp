/*
 * Holds share links in one map keyed by token and mirrors it into two files, one for the links and
 * one for the trail of their uses. Load comes first: it reads the links, lays the trail over them
 * and finds the offset where new lines go. Changes from Add, Modify, Remove and SetSetting take
 * the mutex, alter the map or setting, write the links' file whole and undo the change if that
 * fails. RecordUse appends one line to the trail and rewrites the links' file only for a counted
 * download. Methods ending in Locked expect the mutex to be held already, since it cannot be taken
 * twice by one thread.
 */
#include "users/shares/ShareLinks.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/CDiskFile.h"
#include "base/fs/OwnFiles.h"
#include "config/CLoadConfig.h"

namespace marlox {

namespace {

constexpr std::string_view kSectionPrefix = "LINK=";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reads the leading digits and ignores what follows, so "12x" gives 12. Text without a leading
// number leaves the initial 0, as from_chars then does not touch the value.
int64_t ParseInt64(const std::string& text) {
    int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// One audit line: token, ordinal, time, address, action, path, separated by tabs; a tab, a line
// break or a backslash inside a value is written as "\t", "\n", "\\".
void AppendEscaped(std::string& line, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\t':
                line += "\\t";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            // The backslash must be escaped too, or a name holding a real backslash followed by
            // "t" would come back from Unescaped with a tab in it.
            case '\\':
                line += "\\\\";
                break;
            default:
                line += c;
        }
    }
}

// The reverse of AppendEscaped, in one pass from left to right. Each backslash uses up the
// character after it, so two backslashes and a "t" give one backslash and a "t", not a tab.
std::string Unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// Token and numbers go in unescaped because they cannot hold a tab or a line break. Load splits on
// the same six fields in the same order, so both must change together.
std::string AuditLine(std::string_view token, int64_t ordinal, const ShareUse& use) {
    std::string line(token);
    line += '\t';
    line += std::to_string(ordinal);
    line += '\t';
    line += std::to_string(use.time);
    line += '\t';
    AppendEscaped(line, use.address);
    line += '\t';
    AppendEscaped(line, use.action);
    line += '\t';
    AppendEscaped(line, use.path);
    line += '\n';
    return line;
}

// The pointer is built at the first call, whichever that is, so it does not depend on the order in
// which globals are initialised.
std::shared_ptr<ShareLinks>& Registry() {
    static std::shared_ptr<ShareLinks> store;
    return store;
}

}  // namespace

// These names are also what the links' file stores. Renaming one would make links already saved
// with it fall back to upload only when they are loaded.
const char* ShareModeName(ShareMode mode) {
    switch (mode) {
        case SHARE_MODE_READ_UPLOAD:
            return "readupload";
        case SHARE_MODE_UPLOAD_ONLY:
            return "upload";
        default:
            return "read";
    }
}

// On false, mode is left as it was, so the caller has to choose its own fallback.
bool ParseShareMode(std::string_view text, ShareMode& mode) {
    if (text == "read")
        mode = SHARE_MODE_READ;
    else if (text == "readupload")
        mode = SHARE_MODE_READ_UPLOAD;
    else if (text == "upload")
        mode = SHARE_MODE_UPLOAD_ONLY;
    else
        return false;
    return true;
}

const char* ShareStateName(ShareState state) {
    switch (state) {
        case SHARE_REMOVED:
            return "removed";
        case SHARE_EXPIRED:
            return "expired";
        case SHARE_USED_UP:
            return "usedup";
        default:
            return "live";
    }
}

ShareState ShareLink::StateAt(int64_t now) const {
    if (removed)
        return SHARE_REMOVED;
    // The second named by expires already counts as expired: with expires 1000, a link is live at
    // 999 and expired at 1000.
    if (expires != 0 && now >= expires)
        return SHARE_EXPIRED;
    // With a limit of 3 the link is live at 2 counted downloads and used up at 3.
    if (maxDownloads != 0 && downloads >= maxDownloads)
        return SHARE_USED_UP;
    return SHARE_LIVE;
}

ShareLinks::ShareLinks(std::string fileName) : fileName_(std::move(fileName)) {}

std::string ShareLinks::NewToken() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::string();
    // 128 bits as 22 characters: 21 whole groups of 6 bits and 2 bits left in the last one.
    std::string token;
    // Older bits shift out at the top of the unsigned value without harm, since at most 12 bits
    // are waiting at any time.
    uint32_t bits = 0;
    int held = 0;
    for (unsigned char byte : bytes) {
        bits = (bits << 8) | byte;
        held += 8;
        // The first byte gives one character and leaves 2 bits, the second gives one and leaves 4,
        // the third gives two and leaves none; then the pattern repeats.
        while (held >= 6) {
            held -= 6;
            token += kBase64Url[(bits >> held) & 63];
        }
    }
    // Sixteen bytes leave 2 bits here. They are moved to the top of the last group, so its value
    // is 0, 16, 32 or 48 and a drawn token ends in A, Q, g or w.
    if (held > 0)
        token += kBase64Url[(bits << (6 - held)) & 63];
    return token;
}

// Checks the form only; whether a link with this token exists is for Find to say.
bool ShareLinks::IsTokenText(std::string_view text) {
    if (text.size() != kTokenLength)
        return false;
    for (char c : text) {
        if (std::string_view(kBase64Url).find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

bool ShareLinks::Load() {
    std::lock_guard<std::mutex> guard(lock_);
    links_.clear();
    if (fileName_.empty())
        return true;
    if (CDiskFile::QueryPathKind(fileName_.c_str()) == CDiskFile::PATH_MISSING)
        return true;
    CLoadConfig config;
    try {
        config.OpenRead(fileName_);
        SerializeLocked(config);
        config.Close();
    } catch (int) {
        // A failure halfway may have filled part of the map; it is emptied so that no partial set
        // of links is served.
        links_.clear();
        return false;
    }
    // The audit: lines appended since the links were last written carry later ordinals. Like the
    // links' file (CLoadConfig registers that one), it is one of the server's own files, which no
    // share may serve: it names every visitor's address and what he fetched.
    CDiskFile audit;
    const std::string auditName = fileName_ + ".audit";
    // Registered before the open is tried, so the name is covered even when there is no audit file
    // yet.
    fs::OwnFiles::Add(auditName);
    if (audit.Open(auditName.c_str(), CDiskFile::MODE_READ, CDiskFile::OPEN_EXISTING, CDiskFile::SHARE_READ) != 0)
        return true;
    const uint64_t size = audit.Size();
    if (size == 0 || size > (uint64_t{1} << 30))
        return true;
    std::string text(size, '\0');
    if (audit.Read(text.data(), static_cast<uint32_t>(size)) != size)
        return true;
    // After the loop, from is the offset just past the last complete line, which is where the next
    // append goes.
    size_t from = 0;
    size_t lines = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            break;  // a line cut short by a crash
        const std::string_view line(text.data() + from, end - from);
        from = end + 1;
        ++lines;
        std::string_view fields[6];
        size_t count = 0;
        size_t start = 0;
        // Running i up to line.size() itself lets the end of the line close the last field. An
        // empty last field therefore still counts, as for a use of the link's own item, whose path
        // is "".
        for (size_t i = 0; i <= line.size() && count < 6; ++i) {
            if (i == line.size() || line[i] == '\t') {
                fields[count++] = line.substr(start, i - start);
                start = i + 1;
            }
        }
        if (count != 6)
            continue;
        // Lines of tokens no longer in the map are skipped but were counted above, so they weigh
        // toward the next compaction.
        const auto link = links_.find(fields[0]);
        if (link == links_.end())
            continue;
        ShareUse use;
        const int64_t ordinal = ParseInt64(std::string(fields[1]));
        use.time = ParseInt64(std::string(fields[2]));
        use.address = Unescaped(fields[3]);
        use.action = Unescaped(fields[4]);
        use.path = Unescaped(fields[5]);
        ShareLink& record = link->second;
        if (ordinal > record.uses)
            record.uses = ordinal;
        if (use.time > record.lastUse)
            record.lastUse = use.time;
        record.audit.push_back(std::move(use));
        if (record.audit.size() > kMaxAuditEntries)
            record.audit.pop_front();
    }
    // A line cut short is written over by the next one.
    auditSize_ = from;
    auditFileLines_ = lines;
    auditLines_ = 0;
    for (const auto& [token, record] : links_)
        auditLines_ += record.audit.size();
    return true;
}

// Reads or writes depending on how config was opened. A new field of ShareLink has to be added to
// both halves, or it is lost at the next restart.
void ShareLinks::SerializeLocked(CLoadConfig& config) {
    // Both directions begin in "General" (OpenWrite has written its header already).
    if (!config.IsWriting())
        config.SelectSection("General");
    int setting = setting_;
    config.ExchangeInt("WhoMayShare", setting, SHARING_EVERYONE);
    // A number outside the enum, such as 7 or -1, turns sharing off rather than opening it to
    // everyone.
    if (!config.IsWriting())
        setting_ = setting >= SHARING_EVERYONE && setting <= SHARING_NOBODY ? static_cast<ShareSetting>(setting)
                                                                            : SHARING_NOBODY;
    if (config.IsWriting()) {
        for (auto& [token, link] : links_) {
            config.SelectSection(std::string(kSectionPrefix) + token);
            config.WriteString("Creator", link.creator);
            config.WriteString("Path", link.path);
            config.WriteInt("Folder", link.folder ? 1 : 0);
            config.WriteString("Mode", ShareModeName(link.mode));
            config.WriteString("Password", link.password);
            // Times and counts go out as decimal text and come back through ParseInt64, which
            // keeps the full 64 bits.
            config.WriteString("Created", std::to_string(link.created));
            config.WriteString("Expires", std::to_string(link.expires));
            config.WriteString("MaxDownloads", std::to_string(link.maxDownloads));
            config.WriteString("Downloads", std::to_string(link.downloads));
            config.WriteString("Uses", std::to_string(link.uses));
            config.WriteString("LastUse", std::to_string(link.lastUse));
            config.WriteInt("Removed", link.removed ? 1 : 0);
        }
        return;
    }
    std::vector<std::string> tokens;
    config.ListSections(std::string(kSectionPrefix), tokens);
    for (const std::string& token : tokens) {
        // A section skipped here never enters the map, so the next save, which writes the file
        // whole from the map, leaves it out.
        if (!IsTokenText(token))
            continue;
        config.SelectSection(std::string(kSectionPrefix) + token);
        ShareLink link;
        link.token = token;
        std::string text;
        config.ReadString("Creator", link.creator);
        config.ReadString("Path", link.path);
        int flag = 0;
        config.ReadInt("Folder", flag, 0);
        link.folder = flag != 0;
        config.ReadString("Mode", text, "read");
        // A mode this server does not know gives the least: upload only.
        if (!ParseShareMode(text, link.mode))
            link.mode = SHARE_MODE_UPLOAD_ONLY;
        config.ReadString("Password", link.password);
        config.ReadString("Created", text, "0");
        link.created = ParseInt64(text);
        config.ReadString("Expires", text, "0");
        link.expires = ParseInt64(text);
        config.ReadString("MaxDownloads", text, "0");
        link.maxDownloads = ParseInt64(text);
        config.ReadString("Downloads", text, "0");
        link.downloads = ParseInt64(text);
        config.ReadString("Uses", text, "0");
        link.uses = ParseInt64(text);
        config.ReadString("LastUse", text, "0");
        link.lastUse = ParseInt64(text);
        config.ReadInt("Removed", flag, 0);
        link.removed = flag != 0;
        // Without a creator there is no tree to decide on, and without a path no item, so such a
        // record is dropped.
        if (link.creator.empty() || link.path.empty())
            continue;
        links_.emplace(token, std::move(link));
    }
}

// False tells the caller to take its change back. A store without a file name has nothing to write
// and reports success.
bool ShareLinks::SaveLocked(bool durable) {
    if (fileName_.empty())
        return true;
    CLoadConfig config;
    try {
        config.OpenWrite(fileName_);
        SerializeLocked(config);
        config.Save(durable);
        config.Close();
    } catch (int) {
        return false;
    }
    return true;
}

void ShareLinks::AppendAuditLocked(const std::string& line) {
    if (fileName_.empty())
        return;
    const std::string auditName = fileName_ + ".audit";
    // Every link's audit is bounded; the file is written again, compact, when it holds many
    // lines that no link keeps any more.
    bool renamed = false;
    // With 500 kept lines the file is rewritten once it holds more than 2000. The added constant
    // keeps a small store from being compacted again and again.
    if (auditFileLines_ > 2 * auditLines_ + kMaxAuditEntries) {
        std::string text;
        for (const auto& [token, record] : links_) {
            // Uses are numbered from 1 and the newest kept one has number record.uses. With 1500
            // uses and 1000 kept, this starts at 500 and the lines get 501 to 1500.
            int64_t ordinal = record.uses - static_cast<int64_t>(record.audit.size());
            for (const ShareUse& use : record.audit)
                text += AuditLine(token, ++ordinal, use);
        }
        const std::string temporary = auditName + ".tmp";
        CDiskFile out;
        // The new text is written and synced under a temporary name before the rename, so the old
        // audit stays whole until its replacement is complete. If any step fails, appending goes
        // on in the old file.
        if (out.Open(temporary.c_str(), CDiskFile::MODE_WRITE, CDiskFile::CREATE_ALWAYS, CDiskFile::SHARE_NONE, 0600) ==
                0 &&
            (text.empty() || out.Write(text.data(), static_cast<uint32_t>(text.size())) == text.size()) &&
            out.Sync() == 0) {
            out.Close();
            std::error_code error;
            std::filesystem::rename(temporary, auditName, error);
            if (!error) {
                auditSize_ = text.size();
                auditFileLines_ = auditLines_;
                renamed = true;
            }
        }
    }
    CDiskFile audit;
    const uint32_t creation = CDiskFile::QueryPathKind(auditName.c_str()) == CDiskFile::PATH_MISSING
                                  ? CDiskFile::CREATE_ALWAYS
                                  : CDiskFile::OPEN_EXISTING;
    // The file may have been deleted while the server runs; the old offset would then leave a gap
    // at the start of the new one.
    if (creation == CDiskFile::CREATE_ALWAYS)
        auditSize_ = 0;
    if (audit.Open(auditName.c_str(), CDiskFile::MODE_WRITE, creation, CDiskFile::SHARE_READ, 0600) != 0)
        return;
    // A new file (made here, or by the compaction's rename above) has a new identity.
    if (creation == CDiskFile::CREATE_ALWAYS || renamed)
        fs::OwnFiles::AddOpen(auditName, audit.Descriptor());
    // Written at the tracked offset, not at the end of the file. The offset moves only after a
    // full write, so a partly written line is overwritten by the next one.
    if (audit.WriteAt(line.data(), static_cast<uint32_t>(line.size()), auditSize_) == line.size()) {
        auditSize_ += line.size();
        ++auditFileLines_;
    }
}

bool ShareLinks::Add(ShareLink& link) {
    std::lock_guard<std::mutex> guard(lock_);
    // A clash of two 128-bit tokens is not expected in practice; the bound only makes sure that
    // the loop ends.
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::string token = NewToken();
        if (token.empty())
            return false;
        if (links_.count(token) != 0)
            continue;
        // The caller's link receives the token as well, which is how it learns the new address;
        // the map keeps its own copy.
        link.token = token;
        link.audit.clear();
        links_.emplace(token, link);
        if (SaveLocked())
            return true;
        links_.erase(token);
        return false;
    }
    return false;
}

// The copy includes the audit, up to kMaxAuditEntries uses, so it costs more than a record from
// List.
bool ShareLinks::Find(std::string_view token, ShareLink& link) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = links_.find(token);
    if (found == links_.end())
        return false;
    link = found->second;
    return true;
}

std::vector<ShareLink> ShareLinks::List(const std::string* creator) const {
    std::vector<ShareLink> links;
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [token, link] : links_) {
        if (link.removed || (creator != nullptr && link.creator != *creator))
            continue;
        // Copied field by field to leave the audit out. A field added to ShareLink must be added
        // here too, or callers of List see its default.
        ShareLink copy;
        copy.token = link.token;
        copy.creator = link.creator;
        copy.path = link.path;
        copy.folder = link.folder;
        copy.mode = link.mode;
        copy.password = link.password;
        copy.created = link.created;
        copy.expires = link.expires;
        copy.maxDownloads = link.maxDownloads;
        copy.downloads = link.downloads;
        copy.uses = link.uses;
        copy.lastUse = link.lastUse;
        links.push_back(std::move(copy));
    }
    // Links made in the same second keep the map's order, which is by token, so the list does not
    // shuffle between calls.
    std::stable_sort(links.begin(), links.end(),
                     [](const ShareLink& a, const ShareLink& b) { return a.created < b.created; });
    return links;
}

bool ShareLinks::Modify(const ShareLink& options) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = links_.find(options.token);
    if (found == links_.end() || found->second.removed)
        return false;
    ShareLink& link = found->second;
    const ShareLink before = link;
    // Only a removed link is refused above, so new options can revive an expired or used-up one.
    // The counts are kept: after 3 downloads of 3, raising the limit to 5 leaves two more.
    link.mode = options.mode;
    link.password = options.password;
    link.expires = options.expires;
    link.maxDownloads = options.maxDownloads;
    if (SaveLocked())
        return true;
    link = before;
    return false;
}

bool ShareLinks::Remove(std::string_view token) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = links_.find(token);
    if (found == links_.end() || found->second.removed)
        return false;
    // The record stays in the map and the file, so Find still returns it and its state reads as
    // removed.
    found->second.removed = true;
    if (SaveLocked())
        return true;
    found->second.removed = false;
    return false;
}

bool ShareLinks::RecordUse(std::string_view token, const ShareUse& use, bool countsDownload) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = links_.find(token);
    if (found == links_.end())
        return false;
    ShareLink& link = found->second;
    // Judged at the time given in use, not at the clock. The check and the count below share one
    // lock, so two visitors racing for the last download cannot both be counted.
    if (link.StateAt(use.time) != SHARE_LIVE)
        return false;
    ++link.uses;
    link.lastUse = use.time;
    link.audit.push_back(use);
    // At the limit one use goes in and one comes out, so the number of kept lines rises only while
    // the audit is still filling.
    if (link.audit.size() > kMaxAuditEntries)
        link.audit.pop_front();
    else
        ++auditLines_;
    // Must follow the increment of uses, since that number is the line's ordinal; a link's first
    // use is written as 1.
    AppendAuditLocked(AuditLine(token, link.uses, use));
    if (countsDownload) {
        ++link.downloads;
        // The count must outlive a crash of the server: the limit holds across restarts. The file
        // is replaced whole at each count, which no kill can tear; it is flushed to the disk only
        // when the link is used up (a power cut may otherwise give back a count or two), since
        // this runs on the worker that serves the download: two flushes cost it about 9 ms.
        const bool usedUp = link.maxDownloads > 0 && link.downloads >= link.maxDownloads;
        SaveLocked(usedUp);
    }
    return true;
}

// The store only keeps this choice. Add does not look at it, so whoever makes a link has to ask
// first.
ShareSetting ShareLinks::Setting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return setting_;
}

bool ShareLinks::SetSetting(ShareSetting setting) {
    std::lock_guard<std::mutex> guard(lock_);
    const ShareSetting before = setting_;
    setting_ = setting;
    if (SaveLocked())
        return true;
    setting_ = before;
    return false;
}

// The assignment takes no lock, so it has to happen before other threads call GetShareLinks, which
// hands out a reference to this same pointer.
void SetShareLinks(std::shared_ptr<ShareLinks> store) { Registry() = std::move(store); }

const std::shared_ptr<ShareLinks>& GetShareLinks() { return Registry(); }

int64_t ShareClockNow() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace marlox
