#include "users/VfsCursor.h"

#include "base/fs/PartialUploads.h"
#include "base/fs/Trash.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "base/CDiskFile.h"
#include "base/Utf.h"
#include "base/fs/CBeneathFolder.h"
#include "base/fs/EntryNames.h"
#include "base/fs/OwnFiles.h"
#include "config/CLoadConfig.h"
#include "messages/Report.h"

namespace marlox {

namespace {

constexpr int kMaxPathUnits = 8192;     // host paths, in UTF-16 units with the terminator
constexpr int kMaxPatternUnits = 4096;  // folder enumeration pattern
constexpr size_t kMaxNameBytes = 4096;  // one entry name

std::mutex g_programFolderLock;
std::string g_programFolder;

// A name that may be appended to a real folder: not empty, not "..", no slash, no NUL byte, and
// "." only as the last element (the trailing slash of a folder path).
bool IsPlainName(std::string_view element, bool last) {
    if (element.empty() || element == "..")
        return false;
    if (element == ".")
        return last;
    return element.find('/') == std::string_view::npos && element.find('\0') == std::string_view::npos;
}

bool IsSkippedElement(std::string_view element) { return element == "/" || element == "\\"; }

// directory_access and file_write were the only rights stored at first: their keys are written
// as they always were, and a missing key reads as denied (_bool_) and unset (_inherit_).
bool IsFirstStoredRight(int r) { return r == right::directory_access || r == right::file_write; }

// The storage order: the first two rights as they always came, then the nine others by index.
constexpr std::array<int, kNumRights> kStoredRights = {
    right::directory_access, right::file_write,     right::file_exists, right::file_read,
    right::file_delete,      right::file_append,    right::file_show,   right::directory_create,
    right::directory_delete, right::directory_list, right::file_create,
};

std::string RightKey(int r, const char* suffix) { return std::string("FSysMod_Rights_") + RightName(r) + suffix; }

// What a node holds before its keys are read: the root of a user's tree has the ApplyRootRights
// preset (given when the user is made, before its section is read), any other node the default
// node state (AddPathMapping makes it). A right of the nine later ones that still holds this
// value is not written, so a tree that never set them is written byte for byte as before they
// were stored.
const VfsEntry& StateBeforeReading(bool root) {
    static const VfsEntry fresh;
    static const VfsNode preset = [] {
        VfsNode node;
        ApplyRootRights(node);
        return node;
    }();
    return root ? preset : fresh;
}

void WriteNode(const VfsNode& node, const std::string& virtualPath, CLoadConfig& config, int& index) {
    const int n = index++;
    config.WriteString("FSysMod_Path_", virtualPath, n);
    config.WriteInt("FSysMod_FileType_", node.fileType, n);
    config.WriteString("FSysMod_RealPath_path_", node.realPath, n);
    int realPathMode = node.realPathMode;
    config.ExchangeInt("FSysMod_RealPath_inherit_", realPathMode, VFS_UNSET, n);
    if (node.followLinks)
        config.WriteString("FSysMod_FollowLinks_", "true", n);
    if (node.deleteWithoutTrash)
        config.WriteString("FSysMod_DeleteWithoutTrash_", "true", n);
    const VfsEntry& before = StateBeforeReading(n == 1);  // the root is node 1
    for (int r : kStoredRights) {
        const VfsRight& value = node.rights[r];
        if (IsFirstStoredRight(r)) {
            if (value.allowed)
                config.WriteString(RightKey(r, "_bool_").c_str(), "true", n);
        } else {
            if (value.allowed == before.rights[r].allowed && value.mode == before.rights[r].mode)
                continue;
            // Written whenever the right is: a key of either name tells the reader the right is
            // stored.
            config.WriteString(RightKey(r, "_bool_").c_str(), value.allowed ? "true" : "false", n);
        }
        int mode = value.mode;
        config.ExchangeInt(RightKey(r, "_inherit_").c_str(), mode, VFS_UNSET, n);
    }
    for (const auto& [name, child] : node.children)
        WriteNode(*child, JoinVirtualPath(virtualPath, name), config, index);
}

void ReadTree(VfsNode& root, CLoadConfig& config) {
    for (int n = 1;; ++n) {
        std::string path;
        if (config.ReadString("FSysMod_Path_", path, nullptr, n) != 0)
            return;
        VfsNode* node = VfsCursor::AddPathMapping(root, path, nullptr, VFS_EXPLICIT);
        config.ReadInt("FSysMod_FileType_", node->fileType, 1, n);
        config.ReadString("FSysMod_RealPath_path_", node->realPath, "", n);
        config.ReadInt("FSysMod_RealPath_inherit_", node->realPathMode, VFS_UNSET, n);
        std::string follow;
        config.ReadString("FSysMod_FollowLinks_", follow, "false", n);
        node->followLinks = follow == "true";
        std::string withoutTrash;
        config.ReadString("FSysMod_DeleteWithoutTrash_", withoutTrash, "false", n);
        node->deleteWithoutTrash = withoutTrash == "true";
        for (int r : kStoredRights) {
            std::string text;
            int mode = VFS_UNSET;
            const bool stored = config.ReadString(RightKey(r, "_bool_").c_str(), text, "false", n) == 0;
            const bool modeStored = config.ReadInt(RightKey(r, "_inherit_").c_str(), mode, VFS_UNSET, n) == 0;
            // A later right without keys keeps what the node had (see StateBeforeReading).
            if (!IsFirstStoredRight(r) && !stored && !modeStored)
                continue;
            node->rights[r].allowed = text == "true";
            node->rights[r].mode = mode;
        }
    }
}

// One step of the walk: the node's explicit rights replace the inherited ones, its inheriting
// rights keep what the walk carried down; the real-path mode is the node's own.
// The walk reached a node with a real path of its own: the paths below it lie under its folder.
void StartMapping(VfsEffective& effective, const VfsNode& node) {
    effective.mappingPath = node.realPath;
    effective.beneath.clear();
    effective.followLinks = node.followLinks;
    effective.deleteWithoutTrash = node.deleteWithoutTrash;
}

void AppendBeneath(std::string& beneath, std::string_view element) {
    if (!beneath.empty())
        beneath += '/';
    beneath += element;
}

void InheritRightsFrom(VfsEffective& effective, const VfsNode& node) {
    for (int i = 0; i < kNumRights; ++i) {
        effective.rights[i].mode = node.rights[i].mode;
        if (node.rights[i].mode != VFS_INHERIT)
            effective.rights[i].allowed = node.rights[i].allowed;
    }
    effective.realPathMode = node.realPathMode;
}

}  // namespace

bool VfsCursor::Resolve(std::string& path, const VfsNode& root, HostQuery query) {
    effective = VfsEffective();
    mappingFolder_.reset();
    node = &root;
    InheritRightsFrom(effective, root);
    if (root.realPathMode != VFS_INHERIT && !root.realPath.empty()) {
        effective.realPath = root.realPath;
        effective.fileType = root.fileType;
        StartMapping(effective, root);
    }

    // The elements are views into the normalised path: splitting it again gives exactly the
    // normalised elements, and most paths need no normalising at all.
    if (!IsNormalVfsPath(path))
        path = NormalizeVfsPath(path);
    std::vector<std::string_view> elements;
    SplitVfsPath(path, elements);
    // A decoded request path may carry a NUL byte; the host would cut the path there.
    if (path.find('\0') != std::string::npos) {
        node = nullptr;
        return false;
    }

    // Set while the walk is on a derived folder below a folder without real path: such a folder
    // has no host folder (a bare name would be looked up in the process's current folder, which
    // holds config.ini), so it cannot be resolved.
    bool withoutHostFolder = false;
    size_t i = 0;
    for (; i < elements.size(); ++i) {
        const std::string_view element = elements[i];
        if (IsSkippedElement(element))
            continue;
        // A ".." left after normalisation would climb above the root.
        if (element == "..") {
            node = nullptr;
            return false;
        }
        auto found = node->children.find(element);
        if (found == node->children.end()) {
            node = nullptr;
            break;
        }
        const VfsNode& child = *found->second;
        node = &child;
        InheritRightsFrom(effective, child);
        if (child.realPathMode != VFS_INHERIT && !child.realPath.empty()) {
            effective.realPath = child.realPath;
            effective.fileType = child.fileType;
            StartMapping(effective, child);
            withoutHostFolder = false;
        } else if (!effective.realPath.empty()) {
            AppendRealPath(effective.realPath, element);
            AppendBeneath(effective.beneath, element);
        } else {
            withoutHostFolder = true;
        }
    }

    if (node == nullptr) {
        if (!effective.rights[right::directory_access].allowed || effective.realPath.empty())
            return false;
        for (; i < elements.size(); ++i) {
            const std::string_view element = elements[i];
            if (IsSkippedElement(element))
                continue;
            if (!IsPlainName(element, i + 1 == elements.size()))
                return false;
            // A trash folder below a mapping is the disk's, never the share's; the staging
            // folder of partial uploads is the server's.
            if (fs::IsTrashName(element) || fs::IsStagingName(element))
                return false;
            AppendRealPath(effective.realPath, element);
            AppendBeneath(effective.beneath, element);
        }
        if (fs::IsInHomeTrash(effective.realPath))
            return false;
    } else if (withoutHostFolder) {
        return false;
    }

    effective.name = elements.empty() ? std::string() : std::string(elements.back());
    if (effective.realPath.empty()) {
        effective.mappingPath.clear();
        effective.beneath.clear();
        return true;
    }
    if (!IsNormalVfsPath(effective.mappingPath))
        effective.mappingPath = NormalizeVfsPath(effective.mappingPath);
    if (query == ASK_HOST)
        return RefreshBeneath(effective, mappingFolder_);
    // Below a mapped folder only the host knows what a name is: the open will tell.
    if (node == nullptr)
        effective.fileType = 0;
    return NormalizeRealPath(effective);
}

bool VfsCursor::NormalizeRealPath(VfsEntry& entry) {
    if (entry.realPath.empty())
        return true;
    if (entry.realPath.find('\0') != std::string::npos)
        return false;
    if (!IsNormalVfsPath(entry.realPath))
        entry.realPath = NormalizeVfsPath(entry.realPath);
    const int units = Utf8ToUtf16Length(entry.realPath.c_str());
    return units >= 0 && units <= kMaxPathUnits;
}

bool VfsCursor::RefreshFromDisk(VfsEntry& entry) {
    if (entry.realPath.empty())
        return true;
    if (!NormalizeRealPath(entry))
        return false;
    switch (CDiskFile::QueryPathKind(entry.realPath.c_str())) {
        case CDiskFile::PATH_MISSING:
            entry.fileType = 0;
            return false;
        case CDiskFile::PATH_FOLDER:
            entry.fileType = 1;
            return true;
        case CDiskFile::PATH_OTHER:
            entry.fileType = 0;
            return true;
        case CDiskFile::PATH_UNKNOWN:
            break;
    }
    // Other host errors (no permission on a folder of the path, ...) leave the entry unchanged.
    return false;
}

bool VfsCursor::RefreshFromDisk(VfsEffective& entry) {
    fs::MappingFolder folder;
    return RefreshBeneath(entry, folder);
}

bool VfsCursor::RefreshBeneath(VfsEffective& entry, fs::MappingFolder& folder) {
    if (!entry.Mapped().IsBeneath())
        return RefreshFromDisk(static_cast<VfsEntry&>(entry));
    if (!NormalizeRealPath(entry))
        return false;
    int error = 0;
    folder = fs::OpenMappingFolder(entry.mappingPath, entry.followLinks, error);
    struct stat st;
    if (folder)
        error = folder->Stat(entry.beneath, st);
    if (error == 0) {
        entry.fileType = S_ISDIR(st.st_mode) ? 1 : 0;
        return true;
    }
    if (error == ENOENT || error == ENOTDIR) {
        entry.fileType = 0;
        return false;
    }
    // A link leading out of the mapping's folder, no permission, ...: as a host error.
    return false;
}

fs::MappingFolder VfsCursor::FolderHandle(std::string_view& relative) const {
    int error = 0;
    if (effective.Mapped().IsBeneath()) {
        relative = effective.beneath;
        // The resolution that asked the host has the handle already.
        if (mappingFolder_)
            return mappingFolder_;
        return fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
    }
    // The mapped folder itself (the administrator's choice, links followed), or a folder the
    // administrator browses.
    relative = std::string_view();
    if (!effective.mappingPath.empty())
        return fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
    auto folder = std::make_shared<fs::CBeneathFolder>();
    if (folder->Open(effective.realPath, true) != 0)
        return nullptr;
    return folder;
}

void VfsCursor::TraceEffective(const VfsEffective& entry) {
    if (!g_traceEnabled)
        return;
    std::string text = "real_path: " + std::to_string(entry.realPathMode) + " ; " + entry.realPath + "\n";
    for (int i = 0; i < kNumRights; ++i) {
        if (entry.rights[i].allowed) {
            text += RightName(i);
            text += " ; ";
        }
    }
    text += "\n";
    TraceWrite("%s", text.c_str());
}

void VfsCursor::FillInheritedRights(VfsEntry& entry) const {
    for (int i = 0; i < kNumRights; ++i) {
        if (entry.rights[i].mode == VFS_INHERIT)
            entry.rights[i].allowed = effective.rights[i].allowed;
    }
}

void VfsCursor::FillInherited(VfsEntry& entry, const std::string& name) const {
    FillInheritedRights(entry);
    if (entry.realPathMode != VFS_INHERIT && !entry.realPath.empty())
        return;
    // JoinRealPath in one allocation: a listing makes this path for each of its entries.
    const std::string& folder = effective.realPath;
    entry.realPath.clear();
    if (folder.empty())
        return;
    const bool slash = folder.back() != '/' && (name.empty() || name[0] != '/');
    entry.realPath.reserve(folder.size() + (slash ? 1 : 0) + name.size());
    entry.realPath += folder;
    if (slash)
        entry.realPath += '/';
    entry.realPath += name;
}

bool VfsCursor::ListFolder(std::string& path, const VfsNode& root, VfsListing& output, ListingDetail detail,
                           const VfsListingFilter* filter) {
    if (!Resolve(path, root))
        return false;
    return ListResolved(path, root, output, detail, filter);
}

bool VfsCursor::ListResolved(const std::string& path, const VfsNode& root, VfsListing& output, ListingDetail detail,
                             const VfsListingFilter* filter) {
    if (IsInsideProgramFolder(effective.realPath))
        return false;
    if (filter != nullptr && !filter->MayList(effective))
        return false;
    output.clear();
    if (path.empty()) {
        output.emplace(std::string(), static_cast<const VfsEntry&>(root));
        return true;
    }
    if (node != nullptr) {
        fs::MappingFolder folder;
        std::string_view relative;
        for (const auto& [name, child] : node->children) {
            VfsEntry entry = *child;
            const bool ownPath = entry.realPathMode != VFS_INHERIT && !entry.realPath.empty();
            FillInherited(entry, name);
            if (filter != nullptr && !filter->Shows(entry))
                continue;
            // A mapped child is described by its real entry when it has one (a few per folder):
            // its own real path is the administrator's, a derived one lies below this folder.
            FileInfo info;
            bool described = false;
            if (detail != LISTING_TYPES && !entry.realPath.empty()) {
                if (ownPath) {
                    described = CDiskFile::GetFileInfo(entry.realPath.c_str(), info) == 0;
                } else {
                    if (!folder)
                        folder = FolderHandle(relative);
                    struct stat st;
                    std::string below(relative);
                    AppendBeneath(below, name);
                    if (folder && folder->Stat(below, st) == 0) {
                        CDiskFile::InfoFromStat(st, name.c_str(), info);
                        described = true;
                    }
                }
            }
            if (described) {
                entry.size = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : info.size;
                entry.mtime = info.lastWriteTime;
            }
            output.insert_or_assign(name, std::move(entry));
        }
    }
    if (!effective.realPath.empty())
        AddRealFolderContent(output, false, detail, filter);
    return true;
}

namespace {

// The shared listings of large folders (ListFolderShared), by tree, path, detail, self entry and
// filter; a listing lives while a request holds it.
struct SharedListing {
    std::weak_ptr<const VfsNode> root;
    std::weak_ptr<const VfsListing> listing;
    struct stat folder {};
    int64_t madeMs = 0;
    bool making = false;
};

std::mutex g_sharedLock;
std::condition_variable g_sharedMade;
std::map<std::string, SharedListing> g_shared;
constexpr size_t kMaxSharedListings = 256;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SameFolder(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A usable listing of entry for the tree root and the folder as it is now, or null.
std::shared_ptr<const VfsListing> Usable(const SharedListing& entry, const std::shared_ptr<const VfsNode>& root,
                                         const struct stat& folder, int64_t now) {
    if (entry.making || now - entry.madeMs >= VfsCursor::kSharedListingMs || !SameFolder(entry.folder, folder) ||
        entry.root.lock() != root)
        return nullptr;
    return entry.listing.lock();
}

}  // namespace

bool VfsCursor::ListFolderShared(std::string& path, const std::shared_ptr<const VfsNode>& root,
                                 std::shared_ptr<const VfsListing>& output, ListingDetail detail,
                                 const VfsListingFilter* filter, bool withSelf) {
    if (!root)
        return false;
    // Resolved once, here: the listing is made from this resolution.
    if (!Resolve(path, *root))
        return false;
    const auto makeOwn = [&]() {
        auto own = std::make_shared<VfsListing>();
        if (!ListResolved(path, *root, *own, detail, filter))
            return std::shared_ptr<VfsListing>();
        if (withSelf)
            own->insert_or_assign(std::string(), static_cast<const VfsEntry&>(effective));
        return own;
    };
    // Only a real folder's listing is shared, through a filter that says what it depends on,
    // and only a folder that may well hold kSharedListingEntries entries: its own size on the
    // disk grows with its entries (a few dozen bytes each), and a smaller folder is listed for
    // the caller alone without a look at the shared ones.
    std::string key;
    struct stat folder {};
    if (filter == nullptr || effective.fileType != 1 || effective.realPath.empty() ||
        ::stat(effective.realPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        static_cast<uint64_t>(folder.st_size) < kSharedListingMinFolderBytes || !filter->AppendSharingKey(key)) {
        const std::shared_ptr<VfsListing> own = makeOwn();
        output = own;
        return own != nullptr;
    }
    key += '\0';
    key += std::to_string(reinterpret_cast<uintptr_t>(root.get()));
    key += '\0';
    key += static_cast<char>('0' + detail);
    key += withSelf ? '1' : '0';
    key += path;
    {
        std::unique_lock<std::mutex> guard(g_sharedLock);
        // One request makes the listing, the others of the moment wait for it.
        const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const auto found = g_shared.find(key);
            if (found == g_shared.end() || !found->second.making)
                break;
            if (g_sharedMade.wait_until(guard, waitUntil) == std::cv_status::timeout)
                break;
        }
        const auto found = g_shared.find(key);
        if (found != g_shared.end()) {
            if (std::shared_ptr<const VfsListing> shared = Usable(found->second, root, folder, SteadyMs())) {
                output = std::move(shared);
                return true;
            }
        }
        if (g_shared.size() >= kMaxSharedListings) {
            for (auto it = g_shared.begin(); it != g_shared.end();)
                it = !it->second.making && it->second.listing.expired() ? g_shared.erase(it) : std::next(it);
        }
        SharedListing& making = g_shared[key];
        making.making = true;
    }
    const std::shared_ptr<VfsListing> own = makeOwn();
    {
        std::lock_guard<std::mutex> guard(g_sharedLock);
        SharedListing& made = g_shared[key];
        made.making = false;
        if (own != nullptr && own->size() >= kSharedListingEntries) {
            made.root = root;
            made.listing = own;
            made.folder = folder;
            made.madeMs = SteadyMs();
        } else {
            g_shared.erase(key);
        }
    }
    g_sharedMade.notify_all();
    output = own;
    return own != nullptr;
}

void VfsCursor::AddRealFolderContent(VfsListing& output, bool withDrives, ListingDetail detail,
                                     const VfsListingFilter* filter) const {
    if (effective.realPath.empty()) {
        if (!withDrives)
            return;
        // Linux has one drive: the root folder.
        VfsEntry drive;
        FillInherited(drive, "/");
        drive.realPath = "/";
        drive.fileType = 1;
        output.emplace("/", std::move(drive));
        return;
    }
    const int units = Utf8ToUtf16Length((effective.realPath + "/*").c_str());
    if (units < 0 || units > kMaxPatternUnits)
        return;
    // The folder is opened beneath its mapping's folder, and so is every link it holds: a link
    // whose target lies outside the mapping is left out, like a dangling one.
    std::string_view relative;
    const fs::MappingFolder handle = FolderHandle(relative);
    FileDescriptor opened;
    if (!handle || handle->OpenFolder(relative, opened) != 0)
        return;
    CDiskFolderReader folder(std::move(opened));
    if (!folder.IsOpen())
        return;
    // The server's own files are left out (fs::OwnFiles): when the folder's device holds any, an
    // entry whose inode number the registry may hold is queried for its identity, also where its
    // type alone would do. (An own folder on which another file system is mounted is listed under
    // the number of the folder it covers and so not left out here; what lies in it still is.)
    struct stat folderStat;
    const bool ownFilesHere = ::fstat(folder.Descriptor(), &folderStat) == 0 && fs::OwnFiles::AnyOn(folderStat.st_dev);
    std::string below;
    const char* text;
    CDiskFolderReader::EntryType type;
    while (folder.Next(text, type)) {
        const size_t length = std::strlen(text);
        if (length >= kMaxNameBytes)
            continue;
        // A name no XML answer or archive could carry as it is (a control character,
        // ill-formed UTF-8) is left out: the rest of the folder stays listable.
        if (!fs::IsListableName(std::string_view(text, length)))
            continue;
        std::string name(text, length);
        // Where the entry goes, found once: a mapped child of the same name keeps its place.
        const auto place = output.lower_bound(name);
        if (place != output.end() && place->first == name)
            continue;
        // A mapped child the filter hid is not replaced by the real entry it covers.
        if (filter != nullptr && node != nullptr && node->children.find(name) != node->children.end())
            continue;
        // The folder's listing names the type of most entries: a plain file or a folder needs
        // no query when only types are asked. Its attributes then come from the name alone, as
        // AttributesFromStat gives them: hidden when it begins with ".", never a system entry.
        // Links, special files and entries of a type the file system does not report are
        // queried, relative to the open folder.
        VfsEntry entry;
        const bool mayBeOwn =
            ownFilesHere && fs::OwnFiles::MayBeOwn(folderStat.st_dev, static_cast<ino_t>(folder.EntryInode()));
        if (detail == LISTING_TYPES && type != CDiskFolderReader::ENTRY_UNKNOWN && !mayBeOwn) {
            if (text[0] == '.')
                continue;
            entry.fileType = type == CDiskFolderReader::ENTRY_FOLDER ? 1 : 0;
        } else {
            FileInfo info;
            if (folder.GetFileInfo(text, info, false) != 0)
                continue;
            if (S_ISLNK(info.mode)) {
                // A dangling link, or one leading out of the mapping, cannot be queried: it counts
                // as a system entry.
                below.assign(relative);
                AppendBeneath(below, name);
                struct stat st;
                if (handle->Stat(below, st) != 0)
                    continue;
                CDiskFile::InfoFromStat(st, text, info);
            }
            if ((info.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
                continue;
            // By the identity the query gave: a link's is its target's.
            if (ownFilesHere && fs::OwnFiles::IsOwn(static_cast<dev_t>(info.device), static_cast<ino_t>(info.inode)))
                continue;
            entry.fileType = (info.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 1 : 0;
            if (detail != LISTING_TYPES) {
                entry.size = entry.fileType == 0 ? info.size : 0;
                entry.mtime = info.lastWriteTime;
            }
        }
        if (detail == LISTING_RECORDS)
            FillInheritedRights(entry);
        else
            FillInherited(entry, name);
        if (filter != nullptr && !filter->Shows(entry))
            continue;
        output.emplace_hint(place, std::move(name), std::move(entry));
    }
}

void VfsCursor::ListSystemFolder(const std::string& realPath, VfsListing& output) {
    node = nullptr;
    mappingFolder_.reset();
    effective = VfsEffective();
    effective.realPathMode = VFS_EXPLICIT;
    effective.realPath = realPath;
    if (!RefreshFromDisk(effective))
        return;
    output.clear();
    AddRealFolderContent(output, true);
}

VfsNode* VfsCursor::AddPathMapping(VfsNode& root, const std::string& path, const char* realPath, int mode) {
    VfsNode* current = &root;
    for (const std::string& element : NormalizeVfsElements(SplitVfsPath(path))) {
        if (IsSkippedElement(element))
            continue;
        auto& child = current->children[element];
        if (!child)
            child = std::make_unique<VfsNode>();
        current = child.get();
    }
    if (realPath != nullptr && mode == VFS_EXPLICIT) {
        const char* text = realPath[0] == '/' ? realPath + 1 : realPath;
        current->realPath = text;
        current->realPathMode = VFS_EXPLICIT;
        if (!current->realPath.empty() && !RefreshFromDisk(*current))
            current->fileType = 1;
    } else {
        current->realPathMode = mode;
        current->fileType = 1;
    }
    return current;
}

void VfsCursor::RemovePathMapping(VfsNode& root, const std::string& path) {
    VfsNode* parent = nullptr;
    VfsNode* current = &root;
    std::string lastName;
    for (const std::string& element : SplitVfsPath(path)) {
        if (IsSkippedElement(element))
            continue;
        auto found = current->children.find(element);
        if (found == current->children.end())
            return;
        parent = current;
        current = found->second.get();
        lastName = element;
    }
    if (parent != nullptr)
        parent->children.erase(lastName);
}

void VfsCursor::SerializeTree(VfsNode& root, CLoadConfig& config) {
    if (config.IsWriting()) {
        int index = 1;
        WriteNode(root, "/", config, index);
    } else {
        ReadTree(root, config);
    }
}

void SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    g_programFolder = folder;
}

std::string GetProgramFolderForListings() {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    return g_programFolder;
}

bool IsInsideProgramFolder(const std::string& realPath, const std::string& programFolder) {
    if (programFolder.empty() || realPath.size() < programFolder.size())
        return false;
    for (size_t i = 0; i < programFolder.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(realPath[i])) !=
            std::tolower(static_cast<unsigned char>(programFolder[i])))
            return false;
    }
    return true;
}

bool IsInsideProgramFolder(const std::string& realPath) {
    std::lock_guard<std::mutex> lock(g_programFolderLock);
    return IsInsideProgramFolder(realPath, g_programFolder);
}

}  // namespace marlox
