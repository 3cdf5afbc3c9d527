#pragma once
// PROPFIND (RFC 4918, 9.1): the properties of an item of the user's tree (Depth 0) or of a
// folder and its entries (Depth 1), as a 207 multistatus. Depth infinity (also what a request
// without Depth asks) is refused with 403 and the propfind-finite-depth condition: a walk of a
// whole share in one answer is what a client could ask of every share at once.
//
// What the user may not see is not there: the resolution and the access policy's listing filter
// (file_show, directory_list) decide, as for the browsing page; a folder the user may not list
// answers Depth 1 with 403. Names that begin with "." (the server's own temporary files, a Mac's
// "._" and ".DS_Store" files) are not listed, as on the browsing page.
//
// The answer is streamed: the body is chunked (HTTP/1.0: sent until the connection closes) and
// made in slices of about kSliceBytes on the blocking pool, each slice's entries described from
// the disk there (one record each, beneath the folder's handle) and sent before the next is made,
// so that memory stays at one slice and the listing's names whatever the folder holds.
//
// Ownership and threads: the connection's handlerObject. The body arrives on a worker; each
// slice is made by a pool job and sent from its completion on a worker; one job or one send is
// in flight at a time, and while a job runs it holds a pending count on the connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ChunkFramer.h"
#include "base/FileDescriptor.h"
#include "base/fs/MappingFolders.h"
#include "net/CBlockingPool.h"
#include "users/VfsCursor.h"
#include "web/CHTTPService.h"
#include "web/dav/DavCommon.h"
#include "web/dav/DavXml.h"

namespace marlox {

class DravoHTTP;

void ServePropfind(DravoHTTP& connection);

class CDavPropfind final : public CHTTPService, private StringSink {
public:
    static constexpr size_t kSliceBytes = 256 * 1024;
    // PROPFIND bodies name a few properties.
    static constexpr int64_t kBodyLimit = 256 * 1024;

    explicit CDavPropfind(DravoHTTP& connection);
    ~CDavPropfind() override;

    // Reads the body; its end starts the first slice.
    void Start() override;
    void slice_done(IoPacket* packet, uint64_t bytes, bool failed);
    void sent_event(IoPacket* packet, uint64_t bytes, bool failed);

    std::string path;
    bool depthOne = false;
    std::string userName;
    std::shared_ptr<const VfsNode> root;

private:
    void body_end(BodyOutcome outcome) override;
    bool queue_slice();
    static uint64_t run_job(BlockingJob& job);
    // On the pool: the first slice (resolution, the item itself, the listing) and the next.
    void first_slice();
    void next_slice();
    // Describes one item into out_. mapping/relative locate it beneath a mapping's folder
    // (mapping null: realPath names it, or nothing does: a folder of the tree alone); an entry
    // of the listed folder also comes with that folder's handle (else -1), through which it is
    // asked whether it holds dead properties before it is opened for them.
    void describe(const std::string& virtualPath, std::string_view name, bool folderByTree,
                  const fs::MappingFolder& mapping, const std::string& relative, const std::string& realPath,
                  const struct stat* record, int folderFd = -1);
    void quota_of(const fs::MappingFolder& mapping, DavResource& resource);

    DravoHTTP& connection_;
    BlockingJob job_;
    PropfindQuery query_;
    int status_ = 207;
    std::string text_;  // the refusal's text
    bool headerSent_ = false;
    bool finished_ = false;
    bool chunked_ = true;
    bool firstChunk_ = true;
    ChunkFramer framer_;
    // The slice being made or sent: room for the chunk's prefix, then the XML.
    std::string out_;
    size_t sendOffset_ = 0;
    // The folder being listed and where its entries are.
    VfsCursor folder_;
    VfsListing listing_;
    VfsListing::const_iterator next_;
    fs::MappingFolder mapping_;
    FileDescriptor folderHandle_;
    // Per item, kept for their capacity.
    std::string href_;
    std::string locks_;
    std::string childPath_;
    std::string relative_;
    std::vector<DavDeadProperty> dead_;
    std::vector<std::string> attributes_;
    // The space of the last mapping asked.
    const fs::CBeneathFolder* quotaFolder_ = nullptr;
    uint64_t quotaAvailable_ = 0;
    uint64_t quotaUsed_ = 0;
    bool quotaKnown_ = false;
};

}  // namespace marlox
