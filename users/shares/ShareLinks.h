#pragma once
// ShareLinks: the store of share links. A link gives people without an account one item (a file
// or a folder, and what lies below it) of its creator's tree at /s/TOKEN, with what it lets a
// visitor do (its mode), and its limits: an expiry, a password, a number of whole downloads.
// What a visitor may do there is decided at each use by the access policy on the creator's tree
// as it is then (users/policy/AccessPolicy.h: the link's mode and the creator's rights), so the
// store keeps no right of its own.
//
// Persistence: the links live in a file of their own beside config.ini (kShareLinksFile), one
// section "LINK=" + token each, written whole through a temporary file renamed over the old one
// (CLoadConfig::Save) at once when a link is made, changed, removed or counts a download, so that
// a crash loses none of them. A removed, expired or used-up link stays as a record (state) so that
// its address answers 410 Gone instead of 404. Each link keeps the last kMaxAuditEntries uses
// (time, address, what was downloaded or uploaded): every use is appended at once to a second
// file (kShareLinksFile + ".audit", one line each), which is written again without the uses no
// link keeps when they outnumber the kept ones; a use's ordinal in its line gives the link's count
// of uses back after a crash.
//
// Tokens are 22 base64url characters: 16 bytes (128 bits) from the system's random source.
//
// Threads: every operation takes the store's one mutex for its length, the file's write
// included; records are handed out as copies. The process's store is made by the shell at start
// (SetShareLinks) and lives until the process ends.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace marlox {

class CLoadConfig;

inline constexpr char kShareLinksFile[] = "sharelinks.ini";

// What a visitor may do.
enum ShareMode : uint8_t {
    SHARE_MODE_READ = 0,     // view and download
    SHARE_MODE_READ_UPLOAD,  // view, download and add files
    SHARE_MODE_UPLOAD_ONLY,  // add files only: no listing, no download
};
// "read", "readupload", "upload"; ParseShareMode is false for any other text.
const char* ShareModeName(ShareMode mode);
bool ParseShareMode(std::string_view text, ShareMode& mode);

// Who may make links: every user with a name (the default), administrators only, nobody. The
// guest never.
enum ShareSetting : uint8_t { SHARING_EVERYONE = 0, SHARING_ADMINISTRATORS, SHARING_NOBODY };

// Why a link answers nothing any more (410), or that it is live.
enum ShareState : uint8_t { SHARE_LIVE = 0, SHARE_REMOVED, SHARE_EXPIRED, SHARE_USED_UP };
const char* ShareStateName(ShareState state);

struct ShareUse {
    int64_t time = 0;     // Unix seconds
    std::string address;  // the visitor's address
    std::string action;   // "open", "download", "zip", "upload", "unlock", "wrong password"
    std::string path;     // below the link's item ("" for the item itself)
};

struct ShareLink {
    std::string token;
    std::string creator;  // the creator's login name
    std::string path;     // the item's virtual path in the creator's tree
    bool folder = false;  // the item was a folder when the link was made
    ShareMode mode = SHARE_MODE_READ;
    std::string password;      // the stored digest (web/auth/AdminPassword.h); empty: none
    int64_t created = 0;       // Unix seconds
    int64_t expires = 0;       // Unix seconds; 0: never
    int64_t maxDownloads = 0;  // 0: no limit
    int64_t downloads = 0;     // whole-file downloads and ZIPs counted
    int64_t uses = 0;          // every audited use
    int64_t lastUse = 0;       // Unix seconds; 0: never used
    bool removed = false;
    std::deque<ShareUse> audit;  // oldest first, at most kMaxAuditEntries

    // The state at time now: removed, then expired, then used up.
    ShareState StateAt(int64_t now) const;
};

class ShareLinks {
public:
    static constexpr size_t kMaxAuditEntries = 1000;
    static constexpr size_t kTokenLength = 22;

    // fileName empty: kept in memory only (tests).
    explicit ShareLinks(std::string fileName);

    // Reads the file (a missing one is an empty store); false when it exists but cannot be read.
    bool Load();

    // A new random token (empty when the random source fails).
    static std::string NewToken();
    // True for 22 characters of the base64url alphabet.
    static bool IsTokenText(std::string_view text);

    // Stores link under a fresh token (link.token is set); false when none could be drawn or
    // the file could not be written (nothing is kept then).
    bool Add(ShareLink& link);
    // A copy of the link of token (removed ones too); false when unknown.
    bool Find(std::string_view token, ShareLink& link) const;
    // Every link (all creators) or those of creator, removed ones left out, oldest first;
    // without their audit.
    std::vector<ShareLink> List(const std::string* creator) const;
    // Replaces the options of a live link (mode, password, expiry, limit); false when unknown or
    // removed, or when the file could not be written (nothing changed then).
    bool Modify(const ShareLink& options);
    // Marks the link removed (its address then answers 410); false when unknown or removed.
    bool Remove(std::string_view token);

    // Records a use at time now. countsDownload: a whole download, refused (false, nothing
    // recorded) when the link is no longer live or has reached its limit; the store is written
    // at once. Other uses are refused only when the link is not live.
    bool RecordUse(std::string_view token, const ShareUse& use, bool countsDownload);

    // Who may make links (kept in the file's "General" section).
    ShareSetting Setting() const;
    bool SetSetting(ShareSetting setting);

private:
    // durable false: written whole but not flushed (CLoadConfig::Save).
    bool SaveLocked(bool durable = true);
    void SerializeLocked(CLoadConfig& config);
    void AppendAuditLocked(const std::string& line);

    const std::string fileName_;
    mutable std::mutex lock_;
    std::map<std::string, ShareLink, std::less<>> links_;
    ShareSetting setting_ = SHARING_EVERYONE;
    // The audit file (fileName_ + ".audit"): its size, the lines it holds, and the lines the
    // links keep (at most kMaxAuditEntries each).
    uint64_t auditSize_ = 0;
    size_t auditFileLines_ = 0;
    size_t auditLines_ = 0;
};

// The process's store: set once at start; null before.
void SetShareLinks(std::shared_ptr<ShareLinks> store);
const std::shared_ptr<ShareLinks>& GetShareLinks();

// The wall clock in Unix seconds (links expire by the calendar, not by the steady clock).
int64_t ShareClockNow();

}  // namespace marlox
