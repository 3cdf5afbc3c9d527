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
    bool Add(const char* realPath, std::string_view name) { return AddEntry(realPath, name, &Writer::entry_done); }
    void End() { Finish(&Writer::archive_done); }

private:
    void entry_done(bool failed) { service_.next_entry(failed); }
    void archive_done(bool failed) { service_.archive_done(failed); }
    CWebZip& service_;
};

namespace {
CHTTPService* MakeZipDownload(DravoHTTP& connection) { return new CWebZip(connection); }
}  // namespace

void CWebZip::Install() { SetZipDownloadMaker(&MakeZipDownload); }

CWebZip::CWebZip(DravoHTTP& connection) : connection_(connection), writer_(new Writer(*this, connection)) {}

CWebZip::~CWebZip() { writer_->RequestDestroy(); }

void CWebZip::Start() { connection_.read_full_request(&CWebZip::zip_request_event, this); }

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
    size_t start = 0;
    for (;;) {
        const size_t end = name.find_first_of("/\\", start);
        const std::string_view element = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (element.empty() || element == "." || element == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

void CWebZip::zip_request_event(IoPacket*, uint64_t, bool) {
    const CHTTP::BodyBlock& block = *connection_.bodyBlock;
    const auto head = static_cast<size_t>(connection_.headerLength);
    const auto total = static_cast<size_t>(block.total);
    names_ = FindNames(std::string_view(block.data + head, total > head ? total - head : 0));
    nextName_ = 0;

    connection_.start_response(200, "OK");
    connection_.add_connection_close();
    connection_.add_header("Content-Type", mime_type_for(".zip"));
    connection_.add_header("Transfer-Encoding", "chunked");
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
    const std::shared_ptr<CUser>& user = connection_.currentUser();
    std::shared_ptr<const VfsNode> root = user ? user->GetFileSystem() : nullptr;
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
            walker_.StartWalk(walkedPath_, root);
            item = walker_.CurrentItem();
        }
        VfsEntry entry = *item;
        const std::string name = EntryName(walkedPath_, walker_.relativeName);
        walker_.NextItem();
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
        if (writer_->Add(entry.realPath.c_str(), name))
            end_connection();
        return;
    }
}

}  // namespace marlox
