#include "web/CHTTPListener.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/MemoryReturn.h"
#include "base/fs/MappingFolders.h"
#include "config/CLoadConfig.h"
#include "http/OpenFileCache.h"
#include "messages/Report.h"
#include "users/CUserProvider.h"
#include "web/DravoHTTP.h"
#include "web/auth/AdminPassword.h"
#include "web/auth/SignIn.h"
#include "web/files/FileOperations.h"
#include "web/resumable/ResumableUpload.h"
#include "web/routing/WebRoutes.h"

namespace marlox {

int64_t CHTTPListener::SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CHTTPListener::CHTTPListener(uint16_t port_, uint32_t bindAddress_, const std::string& name_)
    : CNetListener(port_, bindAddress_, name_) {
    redirectIfIGD = 1;
    deferAccept = true;  // an HTTP or TLS client speaks first
    if (const char* text = std::getenv("MARLOX_MAX_SESSIONS")) {
        const unsigned long long bound = std::strtoull(text, nullptr, 10);
        if (bound > 0)
            maxSessions = static_cast<size_t>(bound);
    }
    auto root = std::make_shared<VfsNode>();
    ApplyRootRights(*root);
    pagesTree = std::move(root);
    AddWebRoutes(routes_);
}

CHTTPListener::~CHTTPListener() = default;

CNetConnection* CHTTPListener::CreateConnection(int socket) {
    auto* connection = new (std::nothrow) DravoHTTP(this);
    if (connection == nullptr)
        return nullptr;
    connection->Attach(socket, true);  // accepted non-blocking
    connection->read_next_request();
    return connection;
}

void CHTTPListener::RefuseConnection(int socket) {
    // One non-blocking send on a fresh socket: the answer fits its empty send buffer.
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 10\r\nConnection: close\r\n\r\n";
    ssize_t sent = ::send(socket, kBusy, sizeof(kBusy) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;  // the connection is closed whatever happened
}

void CHTTPListener::Configure(CLoadConfig& config) {
    config.SelectSection("HTTPListener");
    config.ExchangeInt("AdminRequireHttpAuth", AdminRequireHttpAuth, 0);
    config.ExchangeInt("AdminRequireLocalConnection", AdminRequireLocalConnection, 1);
    if (config.IsWriting()) {
        // The password is written only as its digest; the digest replaces the clear text in
        // memory too, so later saves write the same text.
        admin_password = StoredAdminPassword(admin_password);
    }
    config.ExchangeString("admin_password", admin_password, "");
    // A file may hold the password in clear (written by hand or by an older version): it is
    // kept in memory as its digest at once, and written so at the next save.
    if (!config.IsWriting() && !admin_password.empty() && !IsAdminPasswordDigest(admin_password))
        admin_password = StoredAdminPassword(admin_password);
    config.ExchangeString("ServerNames", ServerNames, "");
    int redirect = static_cast<int>(redirectIfIGD);
    config.ExchangeInt("RedirectIfIGD", redirect, 1);
    // A save only reads the field: listeners read it without a lock on other threads.
    if (!config.IsWriting())
        redirectIfIGD = static_cast<uint32_t>(redirect);
    // Absent keys stay absent: with the defaults nothing is written.
    config.ExchangeString("CertificateFile", CertificateFile, "");
    config.ExchangeString("PrivateKeyFile", PrivateKeyFile, "");
    int toHttps = RedirectToHttps.load();
    config.ExchangeInt("RedirectToHttps", toHttps, 0);
    if (!config.IsWriting())
        RedirectToHttps.store(toHttps != 0 ? 1 : 0);
}

uint64_t CHTTPListener::expire_trash(BlockingJob& job) {
    auto* listener = static_cast<CHTTPListener*>(job.context);
    ExpireTrash(listener->trashTrees_, TrashDays(), static_cast<int64_t>(std::time(nullptr)));
    return 0;
}

void CHTTPListener::trash_expired(IoPacket*, uint64_t, bool) {
    trashTrees_.clear();
    trashJobRunning_.store(false);
}

uint64_t CHTTPListener::expire_uploads(BlockingJob& job) {
    auto* listener = static_cast<CHTTPListener*>(job.context);
    ExpireUploads(listener->uploadTrees_, static_cast<int64_t>(std::time(nullptr)), CurrentUploadLimits().idleSeconds);
    return 0;
}

void CHTTPListener::uploads_expired(IoPacket*, uint64_t, bool) {
    uploadTrees_.clear();
    uploadsJobRunning_.store(false);
}

bool CHTTPListener::PrepareTls() {
    std::string error;
    bool renewed = false;
    if (!tls_.Load(CertificateFile, PrivateKeyFile, kGeneratedCertificate, kGeneratedKey, &error, &renewed)) {
        std::printf("HTTPS is not offered: %s\n", error.c_str());
        std::fflush(stdout);
        return false;
    }
    if (renewed)
        std::printf(
            "HTTPS certificate renewed (it expired soon, was valid for too long or did not name every "
            "address of this machine)\n");
    std::printf("HTTPS certificate SHA-256 fingerprint: %s\n", tls_.Fingerprint().c_str());
    std::fflush(stdout);
    return true;
}

void CHTTPListener::OnTimer() {
    open_file_cache::Sweep(CNetwork::CoarseMilliseconds());
    fs::SweepMappingFolders();
    // What a burst of large answers freed goes back to the system.
    ReturnFreedMemory();
    const int64_t now = Now();
    if (now >= nextTrashExpiry_ && TrashDays() > 0 && !trashJobRunning_.exchange(true)) {
        nextTrashExpiry_ = now + kTrashExpiryInterval;
        // The trees are read here (memory only); the folders are looked at on the pool.
        trashTrees_.clear();
        if (const std::shared_ptr<CUserProvider> directory = GetUserDirectory()) {
            std::lock_guard<std::mutex> lock(directory->Mutex());
            for (std::shared_ptr<CUser> user = directory->FirstUser(); user; user = directory->NextUser()) {
                if (std::shared_ptr<const VfsNode> tree = user->GetFileSystem())
                    trashTrees_.push_back(std::move(tree));
            }
        }
        if (!CBlockingPool::Call(*this, trashJob_, &CHTTPListener::expire_trash, this,
                                 IoHandlerOf(&CHTTPListener::trash_expired), this)) {
            trashTrees_.clear();
            trashJobRunning_.store(false);
            nextTrashExpiry_ = 0;  // the next tick tries again
        }
    }
    if (now >= nextUploadExpiry_ && !uploadsJobRunning_.exchange(true)) {
        nextUploadExpiry_ = now + std::clamp<int64_t>(CurrentUploadLimits().idleSeconds / 4, 1, 3600);
        uploadTrees_.clear();
        if (const std::shared_ptr<CUserProvider> directory = GetUserDirectory()) {
            std::lock_guard<std::mutex> lock(directory->Mutex());
            for (std::shared_ptr<CUser> user = directory->FirstUser(); user; user = directory->NextUser()) {
                if (std::shared_ptr<const VfsNode> tree = user->GetFileSystem())
                    uploadTrees_.push_back(std::move(tree));
            }
        }
        if (!CBlockingPool::Call(*this, uploadsJob_, &CHTTPListener::expire_uploads, this,
                                 IoHandlerOf(&CHTTPListener::uploads_expired), this)) {
            uploadTrees_.clear();
            uploadsJobRunning_.store(false);
            nextUploadExpiry_ = 0;
        }
    }
    // A password replaced in its current form at a sign-in reaches config.ini (a rare write,
    // on the timer thread).
    if (SaveUpgradedPasswords())
        MX_TRACE("config.ini written: a password's older digest was replaced\n");
    if (now >= nextCertificateCheck_) {
        // A certificate renewed on disk is used by the next handshakes; connections keep theirs.
        nextCertificateCheck_ = now + kCertificateCheckInterval;
        std::string error;
        // A server that runs for months renews the generated certificate in time, too, and
        // makes it again when the machine gets a new address or host name.
        if (tls_.RenewIfDue(static_cast<int64_t>(std::time(nullptr)), &error))
            std::printf("HTTPS certificate renewed, SHA-256 fingerprint: %s\n", tls_.Fingerprint().c_str());
        else if (!error.empty())
            std::printf("HTTPS certificate not renewed: %s\n", error.c_str());
        error.clear();
        if (tls_.ReloadIfChanged(&error))
            std::printf("HTTPS certificate reloaded, SHA-256 fingerprint: %s\n", tls_.Fingerprint().c_str());
        else if (!error.empty())
            std::printf("HTTPS certificate not reloaded: %s\n", error.c_str());
        std::fflush(stdout);
    }
    // The table can hold many thousands of sessions (one per request without the cookie). Last
    // accesses only move forward, so no session can be idle before the oldest access seen by
    // the previous search (or a session made since) is: until then nothing is searched. The
    // search runs under the shared lock, so that requests keep finding their sessions
    // meanwhile; the exclusive lock is taken to remove sessions or to note the oldest access.
    int64_t oldest = INT64_MAX;
    bool anyIdle = false;
    {
        std::shared_lock<std::shared_mutex> guard(sessionLock);
        if (sessions.empty() || now - oldestAccess_ <= kSessionIdleLimit)
            return;
        for (const auto& entry : sessions) {
            const int64_t lastAccess = entry.second->lastAccess.load(std::memory_order_relaxed);
            anyIdle = anyIdle || now - lastAccess > kSessionIdleLimit;
            oldest = std::min(oldest, lastAccess);
        }
    }
    std::unique_lock<std::shared_mutex> guard(sessionLock);
    if (!anyIdle) {
        // Sessions made since the search are newer than its oldest access.
        oldestAccess_ = oldest;
        return;
    }
    oldestAccess_ = INT64_MAX;
    std::erase_if(order_, [&](const Queued& queued) {
        const int64_t lastAccess = queued.entry->second->lastAccess.load(std::memory_order_relaxed);
        if (now - lastAccess > kSessionIdleLimit) {
            sessions.erase(SessionKey(queued.entry->first));  // a copy: the key dies with its node
            return true;
        }
        oldestAccess_ = std::min(oldestAccess_, lastAccess);
        return false;
    });
}

CHTTPListener::SessionTable::node_type CHTTPListener::DropIdlestSession(int64_t now) {
    // One turn of the queue at most: a table whose every session holds a working copy drops
    // nothing and grows by the one being made.
    for (size_t turns = order_.size(); turns > 0; --turns) {
        const Queued queued = order_.front();
        order_.pop_front();
        CHTTPSessionParam& session = *queued.entry->second;
        const int64_t lastAccess = session.lastAccess.load(std::memory_order_relaxed);
        // A session whose working copy is in use right now holds its lock: it is kept too.
        std::shared_lock<std::shared_mutex> guard(session.lock, std::try_to_lock);
        if (lastAccess <= queued.queuedAt && guard.owns_lock() && !session.workingDirectory) {
            guard.unlock();
            // oldestAccess_ stays a lower bound of what is left: the expiry search stays correct.
            return sessions.extract(SessionKey(queued.entry->first));
        }
        order_.push_back({queued.entry, now});
    }
    return {};
}

bool CHTTPListener::PrepareSession(NewSession& fresh) {
    if (!MakeSessionKey(fresh.id))
        return false;
    fresh.param = std::make_shared<CHTTPSessionParam>(0);  // its time is set when it is entered
    return true;
}

CHTTPListener::SessionTable::value_type* CHTTPListener::create_session(NewSession&& fresh,
                                                                       SessionTable::node_type& dropped) {
    const int64_t now = Now();
    if (sessions.size() >= maxSessions)
        dropped = DropIdlestSession(now);
    auto [entry, inserted] = sessions.try_emplace(fresh.id);
    if (inserted) {
        fresh.param->lastAccess.store(now, std::memory_order_relaxed);
        entry->second = std::move(fresh.param);
        order_.push_back({&*entry, now});
        oldestAccess_ = std::min(oldestAccess_, now);
    }
    return &*entry;
}

void CHTTPListener::SetProgramFolder(const std::string& folder) {
    programFolder_ = folder;
    auto root = std::make_shared<VfsNode>();
    root->realPath = folder + "/Server Pages";
    root->realPathMode = VFS_EXPLICIT;
    root->fileType = 1;
    ApplyRootRights(*root);
    pagesTree = std::move(root);
}

void CHTTPListener::ApplyNoUserSafetyRule(int userCount) {
    std::unique_lock<std::shared_mutex> guard(listenerLock);
    if (userCount == 0 && AdminRequireHttpAuth != 0) {
        AdminRequireHttpAuth = 0;
        AdminRequireLocalConnection = 1;
    }
}

}  // namespace marlox
