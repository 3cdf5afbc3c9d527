/*
 * Carries out a WebDAV PROPPATCH on one item of the user's tree. ServeProppatch creates the
 * CDavProppatch, which the connection owns, and starts it; body_end parses the collected body into
 * operations_ and queues one pool job. That job, patch, resolves and checks the item, lets
 * ApplyProppatch work out the wanted property list, and writes each touched name to the opened
 * item. The outcome travels in verdict_, status_ and text_: the job fills them, and patched reads
 * them afterwards to choose the answer.
 */
#include "web/dav/Proppatch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs/FileProperties.h"
#include "base/fs/MappingFolders.h"
#include "http/http_range.h"
#include "http/xml/XmlReader.h"
#include "messages/Report.h"
#include "users/VfsCursor.h"
#include "users/policy/AccessPolicy.h"
#include "web/DravoHTTP.h"
#include "web/dav/DeadProperties.h"

namespace marlox {

// Works in two passes: the first only judges the names, the second changes held, so a live
// property late in the list cannot leave earlier operations applied. With three operations of
// which the second names a live property, the statuses are first 200, 403, 200 and then become
// 424, 403, 424.
std::vector<DavPropertyStatus> ApplyProppatch(const std::vector<ProppatchOperation>& operations,
                                              std::vector<DavDeadProperty>& held) {
    std::vector<DavPropertyStatus> statuses;
    bool refused = false;
    for (const ProppatchOperation& operation : operations) {
        const bool live = IsLiveProperty(operation.name.ns, operation.name.name);
        refused = refused || live;
        statuses.push_back({operation.name, live ? 403 : 200});
    }
    if (refused) {
        for (DavPropertyStatus& status : statuses) {
            if (status.status == 200)
                status.status = 424;
        }
        return statuses;
    }
    for (const ProppatchOperation& operation : operations) {
        // The search runs anew for each operation, so an operation sees what the earlier ones did:
        // a set followed by a remove of the same name leaves the name out of held. Removing a name
        // that is not held changes nothing and keeps its 200.
        auto same = [&operation](const DavDeadProperty& p) { return p.name == operation.name; };
        auto found = std::find_if(held.begin(), held.end(), same);
        if (operation.remove) {
            if (found != held.end())
                held.erase(found);
        } else if (found != held.end()) {
            found->xml = operation.xml;
        } else {
            held.push_back({operation.name, operation.xml});
        }
    }
    return statuses;
}

CDavProppatch::CDavProppatch(DravoHTTP& connection) : connection_(connection) {}

CDavProppatch::~CDavProppatch() = default;

// The body is gathered in memory before it is parsed, and kBodyLimit bounds it: 1 << 20 is 1048576
// bytes.
void CDavProppatch::Start() { connection_.read_body(*this, kBodyLimit); }

void CDavProppatch::body_end(BodyOutcome outcome) {
    if (outcome != BODY_COMPLETE)
        return;
    const bool understood = ParseProppatch(body, operations_);
    body = std::string();
    if (!understood) {
        SendDavAnswer(connection_, 400, "The PROPPATCH body is not a DAV: propertyupdate that names a property.");
        return;
    }
    // The hold keeps the connection, and with it this object, until the completion has answered.
    // HandOver passes it on to patched, which adopts it; when the pool refuses the job, no
    // completion comes, so the 503 is sent here and the hold ends with this scope.
    PendingOperation connectionHold = PendingOperation::Begin(connection_);
    if (!CBlockingPool::Call(*this, job_, &CDavProppatch::patch_job, this, IoHandlerOf(&CDavProppatch::patched),
                             this)) {
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
        return;
    }
    connectionHold.HandOver();
}

// job.context is the this pointer given to CBlockingPool::Call. The returned number carries
// nothing: patched ignores it and reads the members.
uint64_t CDavProppatch::patch_job(BlockingJob& job) {
    static_cast<CDavProppatch*>(job.context)->patch();
    return 0;
}

void CDavProppatch::patch() {
    const Principal who = UserPrincipal(userName);
    path = DavPathWithoutSlash(path);
    VfsCursor item;
    std::string resolved = path;
    // An item the user may not browse gets the same 404 as a missing one, so the answer does not
    // reveal that it exists. The top folder is exempt from that filter.
    if (!item.Resolve(resolved, *root) ||
        (path != "/" && !ListingFilter(who, ListingFilter::FOR_BROWSING).Shows(item.effective))) {
        status_ = 404;
        text_ = "There is no " + path + ".";
        return;
    }
    const VfsEffective& effective = item.effective;
    if (effective.realPath.empty()) {
        status_ = 403;
        text_ = path + " is a folder of the server's tree: it has no properties of its own.";
        return;
    }
    if (const AccessDecision decision = Decide(who, ACCESS_REPLACE, effective); !decision) {
        MX_TRACE("%s\n", RefusalText(who, decision).c_str());
        status_ = 403;
        text_ = std::string("Not allowed: ") + decision.reason + ".";
        return;
    }
    // On a refusal text_ stays empty, because patched looks at verdict_ before status_ and builds
    // the body from the verdict.
    verdict_ = locks->MayWrite(path, effective.realPath, WRITE_CONTENT);
    if (!verdict_) {
        status_ = verdict_.status;
        return;
    }
    FileDescriptor fd;
    int error = ENOENT;
    if (!effective.mappingPath.empty()) {
        if (const fs::MappingFolder folder = fs::OpenMappingFolder(effective.mappingPath, effective.followLinks, error))
            error = fs::OpenForProperties(*folder, effective.beneath, fd);
    } else {
        error = fs::OpenPathForProperties(effective.realPath, fd);
    }
    if (error != 0) {
        status_ = error == ENOENT ? 404 : 403;
        text_ = path + " cannot be opened (" + std::strerror(error) + ").";
        return;
    }
    std::vector<DavDeadProperty> before;
    if ((error = ReadDeadProperties(fd.Get(), before)) != 0) {
        status_ = 403;
        text_ = path + ": its properties cannot be read (" + std::strerror(error) + ").";
        return;
    }
    // before stays untouched as the state to go back to; after becomes the state to reach.
    std::vector<DavDeadProperty> after = before;
    std::vector<DavPropertyStatus> statuses = ApplyProppatch(operations_, after);
    bool applied = true;
    for (const DavPropertyStatus& status : statuses)
        applied = applied && status.status == 200;
    if (applied) {
        // Every name touched gets its final state; on a failure the ones written so far get
        // their former state back, so that the request changes all or nothing.
        std::vector<DavPropertyName> touched;
        for (const ProppatchOperation& operation : operations_) {
            // A name that occurs in several operations is listed once and so written once, with
            // its final state from after.
            if (std::find(touched.begin(), touched.end(), operation.name) == touched.end())
                touched.push_back(operation.name);
        }
        auto find = [](const std::vector<DavDeadProperty>& list, const DavPropertyName& name) {
            auto found =
                std::find_if(list.begin(), list.end(), [&](const DavDeadProperty& p) { return p.name == name; });
            return found == list.end() ? nullptr : &*found;
        };
        // Brings one name on disk to what the given state says: written when the list holds it,
        // removed when it does not. The same call therefore serves both the change (after) and the
        // way back (before).
        auto put = [&](const std::vector<DavDeadProperty>& state, const DavPropertyName& name) {
            const DavDeadProperty* property = find(state, name);
            return property != nullptr ? WriteDeadProperty(fd.Get(), *property) : RemoveDeadProperty(fd.Get(), name);
        };
        size_t done = 0;
        // done counts the names written and, after a failure, is also the index of the one that
        // failed. If the second of three names fails, done is 1: only touched[0] is restored, and
        // the statuses become 424, the error's code, 424.
        for (; done < touched.size(); ++done) {
            if ((error = put(after, touched[done])) != 0)
                break;
        }
        if (error != 0) {
            for (size_t k = 0; k < done; ++k)
                (void)put(before, touched[k]);
            // Errors that mean no room for the attribute or no support for attributes become 507,
            // the others 409.
            const int code = error == ENOTSUP || error == EOPNOTSUPP || error == ENOSPC || error == E2BIG ||
                                     error == EDQUOT || error == ERANGE
                                 ? 507
                                 : 409;
            for (DavPropertyStatus& status : statuses)
                status.status = status.name == touched[done] ? code : 424;
            MX_TRACE("%x PROPPATCH %s: %s\n", connection_.TraceId(), path.c_str(), std::strerror(error));
        } else {
            // The Win32 times, now kept, become the file's.
            for (const ProppatchOperation& operation : operations_) {
                if (operation.remove || operation.name.ns != kWin32Namespace)
                    continue;
                // Only the two names that map to a file time pass; other properties of this
                // namespace are merely kept as dead properties. Each operation supplies one time,
                // and -1 goes in the place of the other.
                const bool modified = operation.name.name == "Win32LastModifiedTime";
                if (!modified && operation.name.name != "Win32LastAccessTime")
                    continue;
                XmlDocument value;
                int64_t seconds = 0;
                // A value that is not XML or not an HTTP date leaves the file's time alone; the
                // property itself is already stored and keeps its 200.
                if (value.Parse(operation.xml) != XmlDocument::XML_OK || !ParseHttpDate(value.Root().Text(), seconds))
                    continue;
                (void)SetTimesKeepingProperties(fd.Get(), modified ? seconds : -1, modified ? -1 : seconds);
            }
        }
    }
    std::string href;
    AppendHref(href, path, effective.fileType == 1);
    text_.clear();
    BeginMultistatus(text_);
    WritePropertyStatuses(href, statuses, text_);
    EndMultistatus(text_);
    // 207 is also the status when properties were refused or could not be written: the result of
    // each one is in the multistatus body. patched uses 207 to tell this XML from the plain
    // sentences of the earlier refusals.
    status_ = 207;
}

void CDavProppatch::patched(IoPacket*, uint64_t, bool failed) {
    const PendingOperation connectionHold = PendingOperation::Adopt(connection_);
    // failed comes first because the job's results do not count then: status_ may still hold its
    // initial 500.
    if (failed) {
        connection_.send_answer(503, "Service Unavailable", "text/plain; charset=utf-8", "The server is stopping.");
        return;
    }
    if (!verdict_) {
        SendLockRefusal(connection_, verdict_);
        return;
    }
    if (status_ != 207) {
        MX_TRACE("%x PROPPATCH %s: %d %s\n", connection_.TraceId(), path.c_str(), status_, text_.c_str());
        SendDavAnswer(connection_, status_, std::move(text_));
        return;
    }
    connection_.textBody = std::move(text_);
    connection_.send_answer(207, "Multi-Status", "application/xml; charset=\"utf-8\"", connection_.textBody);
}

void ServeProppatch(DravoHTTP& connection) {
    if (connection.foreign_origin_refused())
        return;
    std::shared_ptr<const VfsNode> root = DavTree(connection);
    if (!root)
        return;
    // The connection's handlerObject owns the object; the plain pointer only serves to fill it in.
    // Fields must be set before Start, since the job reads them on another thread, and WriteCheck
    // is built here because its constructor reads the current request.
    auto* patch = new CDavProppatch(connection);
    connection.handlerObject.reset(patch);
    patch->path = connection.request.path;
    patch->userName = std::string(connection.principal().name);
    patch->root = std::move(root);
    patch->locks = std::make_unique<WriteCheck>(connection);
    patch->Start();
}

}  // namespace marlox
