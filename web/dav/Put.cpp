/*
 * Stores the body of a PUT as a file through a temporary file that replaces the target only at the
 * end. The work alternates between the pool and the connection: prepare checks the request and
 * opens the temporary file, prepared starts reading the body, body_data writes the bytes as they
 * come, body_end queues commit_job, and committed answers. The steps share status_, where 0 after
 * prepare means that the body may be read and another value is the answer to send. replaces_ is
 * settled in prepare and decides between 201 and 204 at the end.
 */
#include "web/dav/Put.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs/FileProperties.h"
#include "base/fs/FolderTrees.h"
#include "http/http_response.h"
#include "messages/Report.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/dav/DavCommon.h"
#include "web/files/FileOperations.h"

namespace marlox {

CDavPut::CDavPut(DravoHTTP& connection) : connection_(connection) {}

CDavPut::~CDavPut() {
    // A body that never came whole: the temporary file goes, the target stays as it was.
    if (file_.IsOpen() && !commit_.Committed())
        commit_.Abandon(file_);
}

// Both pool jobs go through here and share job_, which works because the second is queued only
// after the first has completed and the body has been read. On false no completion will come, so
// the caller has to send the answer itself.
bool CDavPut::queue(BlockingJob::Work work, IoHandler handler) {
    // The connection stays until the completion has answered on it.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, work, this, handler, this))
        return false;
    connectionHold.HandOver();
    return true;
}

void CDavPut::Start() {
    if (!queue(&CDavPut::prepare_job, IoHandlerOf(&CDavPut::prepared)))
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
}

uint64_t CDavPut::prepare_job(BlockingJob& job) {
    static_cast<CDavPut*>(job.context)->prepare();
    return 0;
}

// Runs in the pool before any of the body is read, so a refusal costs no transfer into a file.
// Each early return leaves a nonzero status_; only the last line sets 0.
void CDavPut::prepare() {
    const Principal who = UserPrincipal(userName);
    path = DavPathWithoutSlash(path);
    std::string folderPath;
    std::string name;
    if (!SplitLastElement(path, folderPath, name)) {
        status_ = 405;
        text_ = "The top folder is not a file.";
        return;
    }
    // Both name checks return null for an acceptable name and otherwise the sentence for the
    // client.
    if (const char* problem = NameProblem(name)) {
        status_ = 400;
        text_ = problem;
        return;
    }
    if (const char* problem = MacMetadataProblem(name)) {
        status_ = 403;
        text_ = problem;
        return;
    }
    // The parent is resolved rather than the target, since the target may not exist yet. A parent
    // that is no folder is answered like a missing one, with 409.
    VfsCursor parent;
    std::string resolved = folderPath;
    if (!parent.Resolve(resolved, *root) || parent.effective.fileType != 1) {
        status_ = 409;
        text_ = "The folder " + folderPath + " does not exist.";
        return;
    }
    const VfsEffective& into = parent.effective;
    // The name may belong to an entry of the server's tree itself rather than to a file on disk.
    // This is tested before the disk is looked at, since a file written under that name would not
    // be what the tree shows there.
    if (parent.node != nullptr && parent.node->children.count(name) != 0) {
        status_ = 403;
        text_ = path + " is shared by the administrator: it cannot be replaced here.";
        return;
    }
    if (into.realPath.empty() || into.mappingPath.empty()) {
        status_ = 403;
        text_ = "New files can only go into a shared folder, not into " + folderPath + ".";
        return;
    }
    int error = 0;
    // folder_ is a member, not a local, so the opened folder outlives this job and stays there for
    // the body and the commit.
    folder_ = fs::OpenMappingFolder(into.mappingPath, into.followLinks, error);
    if (!folder_) {
        status_ = 409;
        text_ = "The folder " + folderPath + " does not exist.";
        return;
    }
    const std::string relative = fs::JoinRelative(into.beneath, name);
    struct stat st {};
    // The result of Stat selects the right to ask for. An existing file is judged by its own entry
    // (replace), a missing one by its folder (create); ENOTDIR, a file where a folder should be,
    // gives 409, and other errors 403.
    error = folder_->Stat(relative, st);
    AccessDecision decision;
    if (error == 0) {
        if (S_ISDIR(st.st_mode)) {
            status_ = 405;
            text_ = path + " is a folder.";
            return;
        }
        VfsCursor existing;
        std::string full = path;
        if (!existing.Resolve(full, *root, VfsCursor::OPEN_DECIDES)) {
            status_ = 403;
            text_ = path + " cannot be replaced.";
            return;
        }
        // Used three more times: for the lock scope, for carrying the properties over, and for 204
        // instead of 201.
        replaces_ = true;
        decision = Decide(who, ACCESS_REPLACE, existing.effective);
    } else if (error == ENOENT) {
        decision = Decide(who, ACCESS_CREATE, into);
    } else {
        status_ = error == ENOTDIR ? 409 : 403;
        text_ = "The folder " + folderPath + " cannot take " + name + " (" + std::strerror(error) + ").";
        return;
    }
    if (!decision) {
        MX_TRACE("%s\n", RefusalText(who, decision).c_str());
        status_ = 403;
        text_ = std::string("Not allowed: ") + decision.reason + ".";
        return;
    }
    const std::string realPath = JoinRealPath(into.realPath, name);
    // Replacing touches the content of an existing file, while a new file adds a member to its
    // folder, so locks on the folder can matter in a different way.
    verdict_ = locks->MayWrite(path, realPath, replaces_ ? WRITE_CONTENT : WRITE_MEMBER);
    if (!verdict_) {
        status_ = verdict_.status;
        return;
    }
    error = commit_.Begin(*folder_, relative, file_, static_cast<int64_t>(std::time(nullptr)));
    if (error != 0) {
        // The disk may have changed since Stat, so a folder at the name or a vanished parent can
        // still turn up here; they get the same 405 and 409 as above.
        switch (error) {
            case EISDIR:
                status_ = 405;
                break;
            case ENOENT:
            case ENOTDIR:
                status_ = 409;
                break;
            case ENOSPC:
            case EDQUOT:
                status_ = 507;
                break;
            default:
                status_ = 403;
                break;
        }
        text_ = path + " cannot be written (" + std::strerror(error) + ").";
        return;
    }
    if (replaces_) {
        // A PUT replaces the content, not the properties (RFC 4918, 9.7.1): the replaced file's
        // dead properties go over to the new one.
        FileDescriptor replaced;
        // Has to happen before the commit: after the rename this name leads to the new file and
        // the old attributes can no longer be read through it. If the old file cannot be opened,
        // the PUT goes on without them.
        if (fs::OpenForProperties(*folder_, relative, replaced) == 0)
            fs::CopyUserAttributes(replaced.Get(), file_.Descriptor());
    }
    status_ = 0;
}

// Sends the final answer for both completions. The lock verdict comes first because it has its own
// body format and leaves text_ empty; 405 is handled apart because HTTP requires an Allow header
// with it.
void CDavPut::answer_now() {
    if (!verdict_) {
        SendLockRefusal(connection_, verdict_);
        return;
    }
    if (status_ >= 400)
        MX_TRACE("%x PUT %s: %d %s\n", connection_.TraceId(), path.c_str(), status_, text_.c_str());
    if (status_ == 405) {
        connection_.textBody = std::move(text_);
        connection_.send_answer(405, "Method Not Allowed", "text/plain; charset=utf-8", connection_.textBody,
                                {{"Allow", "OPTIONS, GET, HEAD, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH"}});
        return;
    }
    if (status_ == 201 || status_ == 204) {
        connection_.send_answer(status_, ReasonPhrase(status_), "text/plain; charset=utf-8", {});
        return;
    }
    SendDavAnswer(connection_, status_, std::move(text_));
}

void CDavPut::prepared(IoPacket*, uint64_t, bool failed) {
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    if (failed) {
        status_ = 503;
        text_ = "The server is stopping.";
    }
    // Only a 0 from prepare lets the body be read, so the temporary file is open before the first
    // byte reaches sink_. A refusal is answered with the body unread.
    if (status_ != 0) {
        answer_now();
        return;
    }
    // No limit of its own: the disk's space is the limit (507).
    connection_.read_body(*this, INT64_MAX);
}

void CDavPut::body_end(BodyOutcome outcome) {
    // An incomplete body is discarded without an answer from here, and the target is left alone.
    if (outcome != BODY_COMPLETE) {
        commit_.Abandon(file_);
        return;
    }
    if (!queue(&CDavPut::commit_job, IoHandlerOf(&CDavPut::committed))) {
        commit_.Abandon(file_);
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
    }
}

uint64_t CDavPut::commit_job(BlockingJob& job) {
    auto* self = static_cast<CDavPut*>(job.context);
    const int error = self->commit_.Commit(self->file_);
    // Committed: the new content is in place, only the folder's final flush may have failed.
    if (error == 0 || self->commit_.Committed()) {
        self->status_ = self->replaces_ ? 204 : 201;
    } else {
        // A full disk or quota may show only at the commit, after all bytes were accepted, so 507
        // is possible here as well as in prepare.
        self->status_ = error == ENOSPC || error == EDQUOT ? 507 : 409;
        self->text_ = self->path + " could not be written (" + std::strerror(error) + ").";
    }
    return 0;
}

// verdict_ cannot refuse at this point: a refused verdict gave prepare a nonzero status_, and the
// body was then not read.
void CDavPut::committed(IoPacket*, uint64_t, bool failed) {
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    if (failed) {
        status_ = 503;
        text_ = "The server is stopping.";
    }
    answer_now();
}

void ServePut(DravoHTTP& connection) {
    // Taken as an ordinary PUT, a partial body would replace the whole file with just that
    // fragment.
    if (connection.request.FindHeader("Content-Range") != nullptr) {
        SendDavAnswer(connection, 400, "A PUT replaces the whole file: Content-Range is not taken.");
        return;
    }
    if (connection.foreign_origin_refused())
        return;
    std::shared_ptr<const VfsNode> root = DavTree(connection);
    if (!root)
        return;
    // The connection owns the object from the next line on. All fields are filled before Start,
    // because the pool job reads them.
    auto* put = new CDavPut(connection);
    connection.handlerObject.reset(put);
    put->path = connection.request.path;
    put->userName = std::string(connection.principal().name);
    put->root = std::move(root);
    put->locks = std::make_unique<WriteCheck>(connection);
    put->Start();
}

}  // namespace marlox
