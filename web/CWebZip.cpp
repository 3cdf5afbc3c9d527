#include "web/CWebZip.h"

#include "http/http_response.h"
#include "messages/Report.h"
#include "users/CUser.h"
#include "users/VfsNode.h"
#include "web/DravoHTTP.h"

namespace marlox {

// The archive writer on the connection's socket; its completions go back to the service.
class CWebZip::Writer final : public CStreamZip {
public:
    Writer(CWebZip& service, CSocket& socket) : CStreamZip(socket), service_(service) {}
    bool Add(const char* realPath, std::string_view name, ZipItem expected, const fs::MappedPath* mapped) {
        return AddEntry(realPath, name, &Writer::entry_done, expected, mapped);
    }
    void End() { Finish(&Writer::archive_done); }

private:
    void entry_done(bool failed) { service_.next_entry(failed); }
    void archive_done(bool failed) { service_.archive_done(failed); }
    CWebZip& service_;
};

CWebZip::CWebZip(DravoHTTP& connection) : connection_(connection), writer_(new Writer(*this, connection)) {}

CWebZip::~CWebZip() { writer_->RequestDestroy(); }

void CWebZip::Start() {
    const http_request& request = connection_.request;
    const auto folder = request.parameters.find(std::string_view("folder"));
    if (folder != request.parameters.end())
        folder_ = folder->second;
    if (request.method == "GET" || request.method == "HEAD") {
        // The query says everything; there is no body.
        form_ = true;
        if (!connection_.currentUser()) {
            // A browser asks its user to sign in and repeats the request.
            connection_.send_unauthorized();
            return;
        }
        names_ = SelectionNames(folder_, {});
        start_archive();
        return;
    }
    connection_.read_full_request(&CWebZip::zip_request_event, this);
}

void CWebZip::StartForShareLink(std::shared_ptr<const VfsNode> root, const Principal& who,
                                const std::string& linkPath) {
    shareRoot_ = std::move(root);
    userName_ = std::string(who.name);
    sharePrincipal_ = who;
    sharePrincipal_.name = userName_;
    sharePath_ = linkPath;
    while (sharePath_.size() > 1 && sharePath_.back() == '/')
        sharePath_.pop_back();
    form_ = true;
    folder_ = sharePath_;
    if (connection_.request.method == "GET" || connection_.request.method == "HEAD") {
        names_ = SelectionNames(folder_, {});
        start_archive();
        return;
    }
    connection_.read_full_request(&CWebZip::zip_request_event, this);
}

bool CWebZip::IsFormType(std::string_view value) {
    static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (value.size() < kForm.size())
        return false;
    for (size_t i = 0; i < kForm.size(); ++i) {
        char c = value[i] >= 'A' && value[i] <= 'Z' ? static_cast<char>(value[i] + 32) : value[i];
        if (c != kForm[i])
            return false;
    }
    return value.size() == kForm.size() || value[kForm.size()] == ';' || value[kForm.size()] == ' ';
}

void CWebZip::ParseForm(std::string_view body, std::string& folder, std::vector<std::string>& items) {
    bool folderSeen = false;
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view field = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string key(field.substr(0, equals));
        std::string value(field.substr(equals + 1));
        UrlDecode(key);
        UrlDecode(value);
        if (key == "folder" && !folderSeen) {
            folder = std::move(value);
            folderSeen = true;
        } else if (key == "item") {
            items.push_back(std::move(value));
        }
    }
}

std::vector<std::string> CWebZip::SelectionNames(const std::string& folder, const std::vector<std::string>& items) {
    std::vector<std::string> names;
    if (folder.empty() || folder.front() != '/')
        return names;
    if (items.empty()) {
        names.push_back(folder);
        return names;
    }
    std::string base = folder;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    for (const std::string& item : items) {
        // Names in the folder only: nothing that climbs out of it or reaches below it.
        if (item.empty() || item == "." || item == ".." || item.find('/') != std::string::npos ||
            item.find('\0') != std::string::npos)
            continue;
        names.push_back((base + "/").append(item));
    }
    return names;
}

std::string CWebZip::ContentDisposition(std::string_view folder) {
    while (!folder.empty() && folder.back() == '/')
        folder.remove_suffix(1);
    const size_t slash = folder.rfind('/');
    std::string name(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
    if (name.empty())
        name = "files";
    name += ".zip";
    // The plain form for old clients: ASCII only, nothing that ends or escapes the quotes.
    std::string value = "attachment; filename=\"";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        value += byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\' || c == '%' ? '_' : c;
    }
    // The exact name, UTF-8 and percent-encoded outside the characters RFC 5987 leaves alone.
    value += "\"; filename*=UTF-8''";
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kAttrChars = "!#$&+-.^_`|~";
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            kAttrChars.find(c) != std::string_view::npos) {
            value += c;
        } else {
            value += '%';
            value += kHex[byte >> 4];
            value += kHex[byte & 15];
        }
    }
    return value;
}

std::vector<std::string> CWebZip::FindNames(std::string_view body) {
    static constexpr std::string_view kOpen = "<name>";
    static constexpr std::string_view kClose = "</name>";
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        const size_t open = body.find(kOpen, from);
        if (open == std::string_view::npos)
            return names;
        const size_t start = open + kOpen.size();
        const size_t end = body.find('<', start);
        if (end != std::string_view::npos && end > start && body.substr(end, kClose.size()) == kClose) {
            names.emplace_back(body.substr(start, end - start));
            from = end + kClose.size();
        } else {
            from = open + 1;
        }
    }
}

std::string CWebZip::EntryName(std::string_view namedPath, const std::string& relativeName) {
    std::vector<std::string> elements = NormalizeVfsElements(SplitVfsPath(std::string(namedPath)));
    // A trailing "/" leaves a last "." element; the root ("/") has no name of its own.
    while (!elements.empty() && (elements.back() == "." || elements.back() == "/"))
        elements.pop_back();
    std::string name = elements.empty() ? std::string() : elements.back();
    if (!relativeName.empty()) {
        if (!name.empty())
            name += '/';
        name += relativeName;
    }
    return name;
}

bool CWebZip::IsSafeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return false;
    // One pass: each element ends at a separator or at the end of the name.
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\')
            continue;
        const size_t length = i - start;
        if (length == 0 || (name[start] == '.' && (length == 1 || (length == 2 && name[start + 1] == '.'))))
            return false;
        start = i + 1;
    }
    return true;
}

void CWebZip::zip_request_event(IoPacket*, uint64_t, bool) {
    const std::string_view request = connection_.full_request();
    const auto head = static_cast<size_t>(connection_.head_length());
    const std::string_view body = request.size() > head ? request.substr(head) : std::string_view();
    if (shareRoot_) {
        // A visitor's selection: a folder below the link's item, and names in it. The form's
        // folder must not climb out of the item: no element of it is empty, "." or "..".
        std::string folder;
        std::vector<std::string> items;
        ParseForm(body, folder, items);
        connection_.end_of_body();
        const bool below =
            folder.empty() || folder == "/" || (folder.front() == '/' && IsSafeEntryName(folder.substr(1)));
        if (!below)
            names_.clear();
        else
            names_ = SelectionNames(folder.size() > 1 ? (sharePath_ == "/" ? folder : sharePath_ + folder) : sharePath_,
                                    items);
        if (below && folder.size() > 1)
            folder_ = sharePath_ == "/" ? folder : sharePath_ + folder;
        start_archive();
        return;
    }
    names_ = FindNames(body);
    // A form body: the form encoding, no "<name>" element (a form encodes "<"), and a folder
    // (in the body or the query). Anything else is the XML request and answered as ever, even
    // when its client labelled it as a form, as curl's --data does by default.
    const http_header_option* type = connection_.request.FindHeader("Content-Type");
    if (names_.empty() && type != nullptr && IsFormType(type->value)) {
        std::vector<std::string> items;
        ParseForm(body, folder_, items);
        form_ = !folder_.empty();
        if (form_)
            names_ = SelectionNames(folder_, items);
    }
    if (form_ && !connection_.currentUser()) {
        // The whole request has left the header buffer already (the exchange's contract).
        connection_.end_of_body();
        connection_.send_unauthorized();
        return;
    }
    start_archive();
}

void CWebZip::start_archive() {
    nextName_ = 0;
    if (shareRoot_) {
        filter_ = ListingFilter(sharePrincipal_, ListingFilter::FOR_DOWNLOAD);
    } else {
        if (const std::shared_ptr<CUser>& user = connection_.currentUser())
            userName_ = user->GetUserName();
        filter_ = ListingFilter(UserPrincipal(userName_), ListingFilter::FOR_DOWNLOAD);
    }
    connection_.start_response(200, "OK");
    connection_.add_connection_close();
    if (form_) {
        // A form's answer goes to the browser's downloads, under the folder's name.
        connection_.add_header("Content-Type", "application/zip");
        connection_.add_header("Content-Disposition", ContentDisposition(folder_));
    } else {
        connection_.add_header("Content-Type", mime_type_for(".zip"));
    }
    connection_.add_header("Transfer-Encoding", "chunked");
    if (connection_.is_head_request()) {
        connection_.send_header(true);
        return;
    }
    // A header that cannot be sent has already ended the connection.
    if (connection_.send_header(false) != 0)
        return;
    next_entry(false);
}

void CWebZip::end_connection() { connection_.RequestDestroy(); }

void CWebZip::archive_done(bool) { end_connection(); }

void CWebZip::next_entry(bool failed) {
    if (failed)
        return end_connection();
    std::shared_ptr<const VfsNode> root = shareRoot_;
    if (!root) {
        const std::shared_ptr<CUser>& user = connection_.currentUser();
        root = user ? user->GetFileSystem() : nullptr;
    }
    if (!root)
        return end_connection();

    for (;;) {
        const VfsEntry* item = walker_.CurrentItem();
        while (item == nullptr) {
            if (nextName_ == names_.size()) {
                writer_->End();
                return;
            }
            walkedPath_ = names_[nextName_++];
            // EntryName of every item of the walk begins with this.
            walkedName_ = EntryName(walkedPath_, std::string());
            walker_.StartWalk(walkedPath_, root, &filter_);
            item = walker_.CurrentItem();
        }
        VfsEntry& entry = entry_;
        entry = *item;
        std::string& name = entryName_;
        name = walkedName_;
        if (!walker_.relativeName.empty()) {
            if (!name.empty())
                name += '/';
            name += walker_.relativeName;
        }
        // Under which mapping's folder the item lies: the writer opens it beneath that folder.
        fs::MappedPath mapped;
        walker_.CurrentMapped(itemBeneath_, mapped);
        mappingPath_ = mapped.folder != nullptr ? *mapped.folder : std::string();
        mapped.folder = &mappingPath_;
        mapped.relative = itemBeneath_;
        walker_.Advance();
        // The root named as "/" has no name of its own: its content is stored at the top. A
        // name that would extract outside the reader's folder ("..", a leading "/", an empty
        // element) is never written; a named path that keeps a ".." after normalisation does not
        // resolve and yields nothing anyway.
        if (name.empty() || !IsSafeEntryName(name))
            continue;
        // The writer opens (or, for a folder, queries) the real path as its first step and
        // refuses a missing item, which ends the connection: the host is asked once.
        if (!VfsCursor::NormalizeRealPath(entry))
            return end_connection();
        // A purely virtual folder has nothing on the disk to describe it; its content keeps the
        // folder's name in its own names, and readers create the folder from those.
        if (entry.realPath.empty())
            continue;
        if (writer_->Add(entry.realPath.c_str(), name,
                         entry.fileType == 1 ? CStreamZip::ZIP_ITEM_FOLDER : CStreamZip::ZIP_ITEM_FILE, &mapped))
            end_connection();
        return;
    }
}

}  // namespace marlox
