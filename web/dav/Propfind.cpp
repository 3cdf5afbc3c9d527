/*
 * Answers a PROPFIND as a loop between the blocking pool and the workers. ServePropfind checks
 * Depth and installs the handler; once the body is in, body_end parses it and queue_slice sends a
 * job to the pool. The job fills out_ and leaves its result in status_, text_ and finished_;
 * slice_done sends that, and sent_event queues the next job until finished_ is set. Those members
 * have no lock: each step starts only when the one before has completed. A job holds a pending
 * count on the connection, a send holds one on this object.
 */
#include "web/dav/Propfind.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/ChunkFramer.h"
#include "base/fs/FileProperties.h"
#include "base/fs/FolderTrees.h"
#include "messages/Report.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/dav/DeadProperties.h"
#include "web/dav/Lock.h"

namespace marlox {

namespace {

// A record's creation time: the earlier of its last change and last write (the file systems
// that keep a birth time do not give it through stat).
int64_t CreatedOf(const struct stat& st) {
    // A file written at second 500 whose write time was then set back to 100 counts as created at
    // 100.
    return st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim.tv_sec : st.st_mtim.tv_sec;
}

}  // namespace

CDavPropfind::CDavPropfind(DravoHTTP& connection) : connection_(connection) {}

CDavPropfind::~CDavPropfind() = default;

void CDavPropfind::Start() {
    // HTTP/1.0 knows no chunked coding, so there the end of the connection marks the end of the
    // body.
    chunked_ = connection_.request.version != "HTTP/1.0";
    connection_.read_body(*this, kBodyLimit);
}

void CDavPropfind::body_end(BodyOutcome outcome) {
    if (outcome != BODY_COMPLETE)
        return;
    const bool understood = ParsePropfind(body, query_);
    // Assigning a new string gives the memory back; clear() could keep it for as long as the
    // answer is streamed.
    body = std::string();
    if (!understood) {
        SendDavAnswer(connection_, 400, "The PROPFIND body is not a DAV: propfind element.");
        return;
    }
    if (!queue_slice())
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
}

bool CDavPropfind::queue_slice() {
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, &CDavPropfind::run_job, this, IoHandlerOf(&CDavPropfind::slice_done), this))
        return false;
    // From here slice_done owns the count and adopts it. On the return above, the local hold still
    // owns it and gives it back.
    connectionHold.HandOver();
    return true;
}

uint64_t CDavPropfind::run_job(BlockingJob& job) {
    // slice_done does not look at the return value; the outcome travels in the object's members.
    auto* self = static_cast<CDavPropfind*>(job.context);
    // Room for the chunk's size line in front of the XML.
    self->out_.assign(ChunkFramer::kMaxPrefix, ' ');
    // slice_done clears firstChunk_ once the header is out, so the resolution and the listing run
    // for the first job alone.
    if (self->firstChunk_)
        self->first_slice();
    else
        self->next_slice();
    return 0;
}

// A refusal sets status_ and text_ and returns. No header has been sent at this point, so
// slice_done can still answer with that status instead of 207.
void CDavPropfind::first_slice() {
    const Principal who = UserPrincipal(userName);
    const ListingFilter filter(who, ListingFilter::FOR_BROWSING);
    path = DavPathWithoutSlash(path);
    std::string resolved = path;
    if (!folder_.Resolve(resolved, *root)) {
        status_ = 404;
        text_ = "There is no " + path + ".";
        return;
    }
    // path is read back from the string handed to Resolve, so the hrefs and the children's paths
    // are built on the form it leaves.
    path = DavPathWithoutSlash(resolved);
    const VfsEffective& item = folder_.effective;
    // A hidden item gets the same status and text as a missing one, so the answer does not tell
    // them apart. The root is exempt from the filter.
    if (path != "/" && !filter.Shows(item)) {
        status_ = 404;
        text_ = "There is no " + path + ".";
        return;
    }
    const bool folder = item.fileType == 1;
    if (depthOne && folder && !filter.MayList(item)) {
        status_ = 403;
        text_ = "Listing " + path + " is not allowed (directory_list).";
        return;
    }
    // Where the item is on the disk.
    int error = 0;
    if (!item.mappingPath.empty()) {
        mapping_ = fs::OpenMappingFolder(item.mappingPath, item.followLinks, error);
    }
    struct stat st {};
    bool hasRecord = false;
    if (mapping_) {
        hasRecord = mapping_->Stat(item.beneath, st) == 0;
    } else if (!item.realPath.empty()) {
        hasRecord = fs::StatPath(item.realPath, st) == 0;
    }
    // A real path without a record means the item is gone from the disk. An empty real path is a
    // folder of the tree alone, which goes on without a record.
    if (!item.realPath.empty() && !hasRecord) {
        status_ = 404;
        text_ = "There is no " + path + ".";
        return;
    }
    const size_t slash = path.rfind('/');
    const std::string name = path == "/" ? std::string() : path.substr(slash + 1);
    BeginMultistatus(out_);
    describe(path, name, folder, mapping_, item.beneath, item.realPath, hasRecord ? &st : nullptr);
    // The disk's record, when there is one, outranks the tree on whether this is a folder. Depth 0
    // or a plain file is complete here, in one slice.
    if (!depthOne || !(hasRecord ? S_ISDIR(st.st_mode) : folder)) {
        finished_ = true;
        EndMultistatus(out_);
        return;
    }
    std::string listed = path;
    // A listing that fails counts as empty: the answer is still a 207, with the folder itself
    // alone.
    if (!folder_.ListFolder(listed, *root, listing_, VfsCursor::LISTING_TYPES, &filter)) {
        listing_.clear();
    }
    // next_ lives across jobs, so listing_ must stay unchanged until the last entry is described.
    next_ = listing_.begin();
    if (mapping_) {
        struct stat folderRecord {};
        if (mapping_->OpenFolderHandle(item.beneath, folderHandle_, folderRecord) != 0)
            folderHandle_.Reset();
    }
    next_slice();
}

void CDavPropfind::next_slice() {
    const VfsEffective& folder = folder_.effective;
    // The size is checked before an entry, not after: at one byte under kSliceBytes one more entry
    // is still added, so a slice can run over by that entry.
    while (next_ != listing_.end() && out_.size() < kSliceBytes) {
        const std::string& name = next_->first;
        const VfsEntry& entry = next_->second;
        // Advanced before any of the continues below, so that a skipped entry cannot hold the loop
        // in place.
        ++next_;
        childPath_ = JoinVirtualPath(path, name);
        struct stat st {};
        const bool mappedChild = folder_.node != nullptr && folder_.node->children.count(name) != 0;
        if (mappedChild) {
            // A node of the tree: its own mapping (or none: a folder that only groups others).
            VfsCursor child;
            std::string resolved = childPath_;
            if (!child.Resolve(resolved, *root, VfsCursor::OPEN_DECIDES))
                continue;
            const VfsEffective& effective = child.effective;
            fs::MappingFolder childMapping;
            int error = 0;
            bool hasRecord = false;
            if (!effective.mappingPath.empty() && effective.fileType == 1) {
                childMapping = fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error);
                hasRecord = childMapping && childMapping->Stat(effective.beneath, st) == 0;
            } else if (!effective.realPath.empty()) {
                hasRecord = fs::StatPath(effective.realPath, st) == 0;
            }
            if (!effective.realPath.empty() && !hasRecord)
                continue;  // a mapping whose folder is missing is not listed
            describe(childPath_, name, entry.fileType == 1, childMapping, effective.beneath, effective.realPath,
                     hasRecord ? &st : nullptr);
            continue;
        }
        // Without a mapping on the listed folder, its only members are the tree's own nodes,
        // handled above.
        if (!mapping_)
            continue;
        relative_ = fs::JoinRelative(folder.beneath, name);
        // ELOOP serves two cases: a link, which the handle does not follow, and no open handle at
        // all. Both are asked again by relative path through the mapping.
        int error = folderHandle_.IsOpen() ? fs::CBeneathFolder::StatEntry(folderHandle_.Get(), name, st) : ELOOP;
        if (error == ELOOP)
            error = mapping_->Stat(relative_, st);
        if (error != 0)
            continue;  // removed meanwhile, or a link leading out
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;  // a pipe or a device is not the user's file
        describe(childPath_, name, entry.fileType == 1, mapping_, relative_, entry.realPath, &st,
                 folderHandle_.IsOpen() ? folderHandle_.Get() : -1);
    }
    // The listing can end in the slice that began it; an empty folder gets here at once.
    if (next_ == listing_.end()) {
        finished_ = true;
        EndMultistatus(out_);
        listing_.clear();
    }
}

void CDavPropfind::describe(const std::string& virtualPath, std::string_view name, bool folderByTree,
                            const fs::MappingFolder& mapping, const std::string& relative, const std::string& realPath,
                            const struct stat* record, int folderFd) {
    DavResource resource;
    resource.collection = record != nullptr ? S_ISDIR(record->st_mode) : folderByTree;
    href_.clear();
    AppendHref(href_, virtualPath, resource.collection);
    resource.href = href_;
    resource.name = name;
    if (record != nullptr) {
        resource.hasRecord = true;
        resource.size = static_cast<uint64_t>(record->st_size);
        resource.modified = static_cast<int64_t>(record->st_mtim.tv_sec);
        resource.modifiedNanoseconds = static_cast<int64_t>(record->st_mtim.tv_nsec);
        resource.created = CreatedOf(*record);
        resource.inode = static_cast<uint64_t>(record->st_ino);
    }
    if (mapping)
        quota_of(mapping, resource);
    locks_.clear();
    LocksFor(virtualPath, realPath, locks_);
    resource.locks = locks_;
    dead_.clear();
    // Most items hold none: asked by name first, an item is opened only when it holds some.
    if (record != nullptr && query_.NeedsDeadProperties() &&
        (folderFd < 0 || fs::ListAttributesOfEntry(folderFd, name, attributes_) != 0 ||
         HoldsDeadProperties(attributes_) || MayHoldStoredProperties(*record))) {
        FileDescriptor fd;
        const int error =
            mapping ? fs::OpenForProperties(*mapping, relative, fd) : fs::OpenPathForProperties(realPath, fd);
        // An item that cannot be opened is still described, with no dead properties.
        if (error == 0)
            (void)ReadDeadProperties(fd.Get(), dead_);
    }
    resource.dead = &dead_;
    WriteResource(query_, resource, out_);
}

void CDavPropfind::quota_of(const fs::MappingFolder& mapping, DavResource& resource) {
    // Entries of one mapping follow each other, so a thousand files in it cost one query. A failed
    // query is remembered too, through quotaKnown_.
    if (mapping.get() != quotaFolder_) {
        quotaFolder_ = mapping.get();
        quotaKnown_ = fs::SpaceOf(mapping->Descriptor(), quotaAvailable_, quotaUsed_) == 0;
    }
    resource.hasQuota = quotaKnown_;
    resource.quotaAvailable = quotaAvailable_;
    resource.quotaUsed = quotaUsed_;
}

void CDavPropfind::slice_done(IoPacket*, uint64_t, bool failed) {
    // Released when this returns, after the answer was started.
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    // Once the 207 header is out no other status can be sent, so ending the connection is the only
    // way left to show the failure.
    if (failed) {
        if (headerSent_)
            connection_.RequestDestroy();
        else
            connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
        return;
    }
    if (status_ != 207) {
        MX_TRACE("%x PROPFIND %s: %d %s\n", connection_.TraceId(), path.c_str(), status_, text_.c_str());
        SendDavAnswer(connection_, status_, std::move(text_));
        return;
    }
    if (!headerSent_) {
        headerSent_ = true;
        connection_.start_response(207, "Multi-Status");
        connection_.add_header("Content-Type", "application/xml; charset=\"utf-8\"");
        if (chunked_)
            connection_.add_header("Transfer-Encoding", "chunked");
        else
            connection_.add_connection_close();
        // A header that cannot be sent has already ended the connection.
        if (connection_.send_header(false) != 0)
            return;
    }
    firstChunk_ = false;
    // Never zero, which in chunked coding would end the body: an unfinished slice has reached
    // kSliceBytes, and the last one carries the closing XML.
    const size_t length = out_.size() - ChunkFramer::kMaxPrefix;
    sendOffset_ = ChunkFramer::kMaxPrefix;
    if (chunked_) {
        char prefix[ChunkFramer::kMaxPrefix];
        const size_t used = framer_.ChunkPrefix(length, prefix);
        // The prefix is set flush against the XML: if it takes 7 bytes, sending starts 7 bytes
        // before kMaxPrefix and the unused blanks in front are left out.
        sendOffset_ -= used;
        std::memcpy(out_.data() + sendOffset_, prefix, used);
        if (finished_)
            out_.append(framer_.Terminator());
    }
    // The send reads out_ in place, so this object must outlive it; sent_event adopts the count.
    auto pending = PendingOperation::Begin(*this);
    if (connection_.Send(out_.data() + sendOffset_, static_cast<uint32_t>(out_.size() - sendOffset_),
                         &CDavPropfind::sent_event, this) != 0) {
        connection_.RequestDestroy();
        return;
    }
    pending.HandOver();
}

void CDavPropfind::sent_event(IoPacket*, uint64_t, bool failed) {
    const PendingOperation completing = PendingOperation::Adopt(*this);
    if (failed) {
        connection_.RequestDestroy();
        return;
    }
    if (finished_) {
        // An HTTP/1.0 answer said "Connection: close": the exchange's end closes it.
        connection_.handle_next_command();
        return;
    }
    // Queued only now because run_job overwrites out_, which the send was still reading until this
    // point. A slow client thus also holds back the disk work.
    if (!queue_slice())
        connection_.RequestDestroy();
}

void ServePropfind(DravoHTTP& connection) {
    bool depthOne = false;
    if (const http_header_option* depth = connection.request.FindHeader("Depth")) {
        if (depth->value == "1") {
            depthOne = true;
        } else if (depth->value != "0") {
            if (depth->value != "infinity" && depth->value != "Infinity") {
                SendDavAnswer(connection, 400, "Depth is 0 or 1.");
                return;
            }
            // Infinity takes the same way as a missing header, down to the 403 below.
            depth = nullptr;
        }
        if (depth != nullptr) {
            std::shared_ptr<const VfsNode> root = DavTree(connection);
            if (!root)
                return;
            auto* propfind = new CDavPropfind(connection);
            connection.handlerObject.reset(propfind);
            propfind->path = connection.request.path;
            propfind->depthOne = depthOne;
            propfind->userName = std::string(connection.principal().name);
            propfind->root = std::move(root);
            // The fields above must be set first: Start leads to the job that reads them. The
            // shared root keeps the same tree through all slices.
            propfind->Start();
            return;
        }
    }
    // Depth infinity, asked or implied.
    connection.textBody = DavErrorBody("propfind-finite-depth");
    connection.send_answer(403, "Forbidden", "application/xml; charset=\"utf-8\"", connection.textBody);
}

}  // namespace marlox
