#pragma once
// PROPPATCH (RFC 4918, 9.2): sets and removes the dead properties of an item, all of them or
// none. The live properties are the server's (403 each, the others of the request 424). What is
// set is kept in the item's extended attributes (web/dav/DeadProperties.h); a file system
// without them answers 507 for each property rather than keeping them where they would not
// follow the file.
//
// The Win32 times that Windows sends after copying a file (Win32LastModifiedTime and
// Win32LastAccessTime in urn:schemas-microsoft-com:, HTTP dates) become the file's own times, so
// that a copied photo keeps its date; they and Win32CreationTime and Win32FileAttributes are
// kept as dead properties too, and given back when asked.
//
// Rights: changing an item's properties is writing it (the access policy's replace, file_write,
// on the item); the locks and the If header are asked as for any write of its content.
//
// Ownership and threads: the connection's handlerObject. The body is read and parsed on the
// worker; the resolution, the decision and the attribute writes run in one pool job, whose
// completion answers 207.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/CBlockingPool.h"
#include "users/VfsNode.h"
#include "web/CHTTPService.h"
#include "web/dav/DavCommon.h"
#include "web/dav/DavXml.h"
#include "web/dav/WriteCheck.h"

namespace marlox {

class DravoHTTP;

void ServeProppatch(DravoHTTP& connection);

// The namespace of the Win32 properties.
inline constexpr std::string_view kWin32Namespace = "urn:schemas-microsoft-com:";

// Applies operations, in order, to the properties held (by name) and gives each its status: 403
// for a live property (and then 424 for every other: nothing is changed). held is changed only
// when every status is 200.
std::vector<DavPropertyStatus> ApplyProppatch(const std::vector<ProppatchOperation>& operations,
                                              std::vector<DavDeadProperty>& held);

class CDavProppatch final : public CHTTPService, private StringSink {
public:
    static constexpr int64_t kBodyLimit = 1 << 20;

    explicit CDavProppatch(DravoHTTP& connection);
    ~CDavProppatch() override;

    void Start() override;
    void patched(IoPacket* packet, uint64_t bytes, bool failed);

    std::string path;
    std::string userName;
    std::shared_ptr<const VfsNode> root;
    std::unique_ptr<WriteCheck> locks;

private:
    void body_end(BodyOutcome outcome) override;
    static uint64_t patch_job(BlockingJob& job);
    void patch();

    DravoHTTP& connection_;
    BlockingJob job_;
    std::vector<ProppatchOperation> operations_;
    LockVerdict verdict_;
    int status_ = 500;
    std::string text_;
};

}  // namespace marlox
