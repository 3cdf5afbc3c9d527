/*
 * Decides whether a principal may do an action on an entry, and words the refusal. Decide is the
 * centre: it looks up the action's row in kRules, tests a share link's own action mask first and
 * then the entry's rights. AbilitiesIn and ListingFilter put their questions through it and add
 * checks of directory_access and file_show, which no row covers. The rights are read as they
 * stand, so inherited ones must be filled in beforehand.
 */
#include "users/policy/AccessPolicy.h"

#include <iterator>

namespace marlox {

namespace {

struct Rule {
    int right;
    int alsoGranting;  // a second right that grants the action, or -1
    const char* reason;
};

// By AccessAction.
constexpr Rule kRules[] = {
    {right::file_read, -1, "downloading this file is not allowed (file_read)"},
    {right::directory_list, -1, "listing this folder is not allowed (directory_list)"},
    {right::file_create, right::file_write, "adding files to this folder is not allowed (file_create, file_write)"},
    {right::file_write, -1, "replacing this file is not allowed (file_write)"},
    {right::file_append, -1, "appending to this file is not allowed (file_append)"},
    {right::file_delete, -1, "deleting this file is not allowed (file_delete)"},
    {right::directory_create, -1, "making folders here is not allowed (directory_create)"},
    {right::directory_delete, -1, "deleting this folder is not allowed (directory_delete)"},
};
// Decide indexes the table by the action's number, so rows must stand in the order of the actions.
// This ties the row count to ACCESS_DELETE_FOLDER but cannot notice swapped rows.
static_assert(std::size(kRules) == ACCESS_DELETE_FOLDER + 1);

bool Allowed(const VfsEntry& entry, int index) { return entry.rights[static_cast<size_t>(index)].allowed; }

}  // namespace

Principal UserPrincipal(std::string_view userName) {
    return Principal{userName.empty() ? PRINCIPAL_GUEST : PRINCIPAL_USER, userName};
}

Principal ShareLinkPrincipal(std::string_view token, ShareMode mode) {
    constexpr auto bit = [](AccessAction action) { return static_cast<uint16_t>(1U << action); };
    // A mode that matches no case keeps this empty mask, and Decide then refuses the link every
    // action.
    uint16_t actions = 0;
    switch (mode) {
        case SHARE_MODE_READ:
            actions = bit(ACCESS_READ) | bit(ACCESS_LIST);
            break;
        case SHARE_MODE_READ_UPLOAD:
            actions = bit(ACCESS_READ) | bit(ACCESS_LIST) | bit(ACCESS_CREATE);
            break;
        case SHARE_MODE_UPLOAD_ONLY:
            actions = bit(ACCESS_CREATE);
            break;
    }
    return Principal{PRINCIPAL_SHARE_LINK, token, actions};
}

AccessDecision Decide(const Principal& who, AccessAction what, const VfsEntry& where) {
    const Rule& rule = kRules[what];
    // The mask can only narrow: a link that passes it still needs the entry's right below.
    if (who.kind == PRINCIPAL_SHARE_LINK && (who.linkActions & (1U << what)) == 0)
        return AccessDecision{false, rule.right, "this share link does not allow it"};
    // With file_create denied and file_write allowed, ACCESS_CREATE succeeds, yet the decision
    // still names file_create, the row's main right.
    const bool allowed = Allowed(where, rule.right) || (rule.alsoGranting >= 0 && Allowed(where, rule.alsoGranting));
    return AccessDecision{allowed, rule.right, allowed ? nullptr : rule.reason};
}

std::string RefusalText(const Principal& who, const AccessDecision& decision) {
    if (decision.allowed)
        return std::string();
    std::string text;
    switch (who.kind) {
        case PRINCIPAL_USER:
            text = "user ";
            text += who.name;
            break;
        case PRINCIPAL_GUEST:
            text = "the guest";
            break;
        case PRINCIPAL_SHARE_LINK:
            // The token is the link's secret: only its first characters go into a log.
            text = "share link ";
            text += who.name.substr(0, 6);
            text += "...";
            break;
    }
    text += ": ";
    text += decision.reason != nullptr ? decision.reason : "not allowed";
    return text;
}

FolderAbilities AbilitiesIn(const Principal& who, const VfsEffective& folder) {
    FolderAbilities abilities;
    abilities.open = Decide(who, ACCESS_LIST, folder).allowed && Allowed(folder, right::directory_access);
    abilities.addFiles = Decide(who, ACCESS_CREATE, folder).allowed;
    abilities.makeFolders = Decide(who, ACCESS_MAKE_FOLDER, folder).allowed;
    abilities.deleteFiles = Decide(who, ACCESS_DELETE, folder).allowed;
    return abilities;
}

// A path can resolve to a file, which passes here without directory_list; VfsWalker puts such a
// file to Shows instead.
bool ListingFilter::MayList(const VfsEffective& folder) const {
    return folder.fileType == 0 || Decide(who_, ACCESS_LIST, folder).allowed;
}

bool ListingFilter::Shows(const VfsEntry& entry) const {
    // Folders stay visible whatever their rights; whether one may be listed is asked through
    // MayList.
    if (entry.fileType != 0)
        return true;
    if (!Allowed(entry, right::file_show))
        return false;
    return purpose_ != FOR_DOWNLOAD || Decide(who_, ACCESS_READ, entry).allowed;
}

bool ListingFilter::AppendSharingKey(std::string& key) const {
    // Every value the answers depend on must be in the key, or one principal could be served a
    // listing made for another. The colon ends the number, so a name that begins with digits
    // cannot blur into it.
    key += static_cast<char>('0' + purpose_);
    key += static_cast<char>('0' + who_.kind);
    key += std::to_string(who_.linkActions);
    key += ':';
    key += who_.name;
    return true;
}

}  // namespace marlox
