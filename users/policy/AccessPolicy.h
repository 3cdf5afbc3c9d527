#pragma once
// AccessPolicy: the one place that reads the rights of a resolved path to decide what a principal
// may do there. Callers resolve the path (VfsCursor), ask here, and act; they read no right
// themselves. directory_access is the one exception: the resolution decides it (a path below a
// mapped real folder resolves only where it is allowed); here it is only reported to the pages
// (AbilitiesIn), never decided again.
//
// The rules, on the effective rights of the resolved path (explicit or inherited alike):
//
//   action          where (the entry passed in)        allowed when
//   read            the file                           file_read
//   list            the folder                         directory_list
//   create          the folder the new file goes into  file_create or file_write
//   replace         the file                           file_write
//   append          the file                           file_append
//   delete          the file                           file_delete
//   make folder     the folder the new one goes into   directory_create
//   delete folder   the folder                         directory_delete
//
// Create takes file_write too: before file_create was stored, an upload of a new file was
// granted by file_write alone, and the files written then keep doing what they did.
//
// In a listing (ListingFilter) a file appears only with file_show; a folder, mapped or real,
// always appears when its parent may be listed (whether it may be listed itself is asked when it
// is), so that a folder that takes uploads without showing its files can still be found. A
// mapped child is a file or a folder like any other entry and is shown by the same rule, on its
// own effective rights.
//
// A named user and the guest (the default user) are decided on the rights of their own trees. A
// share link (users/shares/ShareLinks.h) is decided on its creator's tree as it is at the moment
// of use, and the action must also be one that the link's mode allows (linkActions): its rights
// are its mode and its creator's rights together, never more than either. The principal names the
// refusal in a log line (RefusalText).
//
//   mode         actions
//   read         read, list
//   readupload   read, list, create
//   upload       create
//
// No mode replaces, appends to or deletes anything, nor makes folders.
//
// Everything here is a pure function of its arguments, callable from any thread; only
// RefusalText makes a string.

#include <cstdint>
#include <string>
#include <string_view>

#include "users/VfsCursor.h"
#include "users/shares/ShareLinks.h"

namespace marlox {

enum PrincipalKind : uint8_t {
    PRINCIPAL_USER = 0,    // a user signed in by name
    PRINCIPAL_GUEST,       // the default user: a request without valid credentials
    PRINCIPAL_SHARE_LINK,  // a visitor of a share link
};

// The name is a view: whoever makes a principal keeps the text alive while it is used (a
// request's credentials, a copy of a user's name).
struct Principal {
    PrincipalKind kind = PRINCIPAL_GUEST;
    std::string_view name;     // the user's login name; empty for the guest; a link's token
    uint16_t linkActions = 0;  // a share link: one bit (1 << AccessAction) per action its mode allows
};

// The principal of a user by its login name: the default user has the empty name (the rule
// that makes a loaded user the default one).
Principal UserPrincipal(std::string_view userName);

enum AccessAction : uint8_t {
    ACCESS_READ = 0,
    ACCESS_LIST,
    ACCESS_CREATE,
    ACCESS_REPLACE,
    ACCESS_APPEND,
    ACCESS_DELETE,
    ACCESS_MAKE_FOLDER,
    ACCESS_DELETE_FOLDER,
};

// The principal of a visitor of the share link token (a view: the caller keeps it alive) whose
// mode is mode.
Principal ShareLinkPrincipal(std::string_view token, ShareMode mode);

struct AccessDecision {
    bool allowed = false;
    // The right the rule asks (for create, file_create; file_write grants it too).
    int right = -1;
    // Null when allowed; otherwise why, as a sentence an answer body or a log can show
    // ("downloading this file is not allowed (file_read)").
    const char* reason = nullptr;

    explicit operator bool() const { return allowed; }
};

// The decision for who doing what at where (see the table above for which entry where is).
AccessDecision Decide(const Principal& who, AccessAction what, const VfsEntry& where);

// "user ann: " or "the guest: " followed by the decision's reason; empty when allowed.
std::string RefusalText(const Principal& who, const AccessDecision& decision);

// What the browse page may offer in a folder (the flags of the folder answer).
struct FolderAbilities {
    bool open = false;         // the folder may be listed and the paths below it resolve
    bool addFiles = false;     // create
    bool makeFolders = false;  // make folder
    bool deleteFiles = false;  // delete, for the files it holds (they inherit its rights)
};
FolderAbilities AbilitiesIn(const Principal& who, const VfsEffective& folder);

// A listing as the principal sees it: folders it may list, entries it is shown. For a
// download (a ZIP of folders), files it may not read are left out too.
class ListingFilter final : public VfsListingFilter {
public:
    enum Purpose : uint8_t { FOR_BROWSING = 0, FOR_DOWNLOAD };
    ListingFilter(const Principal& who, Purpose purpose) : who_(who), purpose_(purpose) {}

    // A folder: list. A file (a walk started on one) is not listed: true, Shows decides it.
    bool MayList(const VfsEffective& folder) const override;
    bool Shows(const VfsEntry& entry) const override;
    // The principal (kind, name, a link's actions) and the purpose.
    bool AppendSharingKey(std::string& key) const override;

private:
    Principal who_;
    Purpose purpose_;
};

}  // namespace marlox
