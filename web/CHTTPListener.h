#pragma once
// CHTTPListener: the listener of the web server. Makes every accepted socket a DravoHTTP
// connection and holds what all web connections share: the administration settings, the table
// of browser sessions with their idle expiry, and the built-in tree through which the files of
// the "Server Pages" folder are served to anyone.
//
// Threads and locks: `listenerLock` (of CNetListener) guards the connection list and the
// administration settings; `sessionLock` guards `sessions` and its queue by age. Each is taken
// alone, never one inside the other: every connection takes the first to be listed and
// unlisted, every cookie-less request the second to enter its session, and on one lock the two
// kept waiting for each other (a futex sleep for one request in seven). OnTimer runs on the timer thread; everything
// else on workers, except Configure (called by ConfigureListeners with the lock held) and the start-up's setters, which
// run before the listener serves. `pagesTree` is set before the listener starts and never changed in place afterwards.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/CBlockingPool.h"
#include "net/CListen.h"
#include "net/CTls.h"
#include "users/VfsNode.h"
#include "web/CHTTPSessionParam.h"
#include "web/routing/RouteTable.h"

namespace marlox {

class CLoadConfig;

class CHTTPListener : public CNetListener {
public:
    static constexpr uint16_t kDefaultPort = 3334;
    // A session idle for more than this many seconds is removed at the next tick.
    static constexpr int64_t kSessionIdleLimit = 1800;

    // The session clock: whole seconds from any fixed origin. Tests install their own.
    using Clock = int64_t (*)();
    static int64_t SteadySeconds();

    explicit CHTTPListener(uint16_t port = kDefaultPort, uint32_t bindAddress = 0, const std::string& name = "");
    ~CHTTPListener() override;

    // A DravoHTTP for the socket, its first receive started; null when it cannot be made.
    CNetConnection* CreateConnection(int socket) override;
    // Answers 503 (connection limits reached) before the listener closes the socket.
    void RefuseConnection(int socket) override;
    // Reads or writes the section "HTTPListener". Writing stores admin_password as its digest.
    void Configure(CLoadConfig& config) override;
    // Closes the downloads' kept files idle for a while (OpenFileCache.h), reloads a renewed
    // certificate, and removes the sessions idle for more than kSessionIdleLimit seconds.
    void OnTimer() override;

    // The table's default bound (MARLOX_MAX_SESSIONS in the environment changes it).
    static constexpr size_t kMaxSessions = 100000;

    // Ids are random, so a hash table spreads them evenly; lookups take the cookie's text as is.
    // The id stays in the table's node (SessionKey) rather than in a string of its own.
    struct SessionIdHash {
        using is_transparent = void;
        size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
    };
    using SessionTable =
        std::unordered_map<SessionKey, std::shared_ptr<CHTTPSessionParam>, SessionIdHash, std::equal_to<>>;

    // A new session in two steps, so that the exclusive hold of sessionLock, which every
    // cookie-less request takes, covers only the table's own work: PrepareSession draws the id
    // and allocates the session without the lock (false when the random generator fails);
    // create_session, under sessionLock (exclusive), enters it in `sessions` and returns its
    // entry, or the existing entry when its id is taken already. A table at its bound first
    // drops one session: the one idle longest among those that hold no administration working
    // copy (see `order_`); its node goes to dropped, to be freed once the lock is released.
    struct NewSession {
        SessionKey id{std::string_view()};
        std::shared_ptr<CHTTPSessionParam> param;
    };
    static bool PrepareSession(NewSession& fresh);
    SessionTable::value_type* create_session(NewSession&& fresh, SessionTable::node_type& dropped);

    // The program's folder: its "Server Pages" folder becomes the root of the built-in pages
    // tree (with the root rights), and the page templates are read below it.
    void SetProgramFolder(const std::string& folder);
    const std::string& ProgramFolder() const { return programFolder_; }
    const std::shared_ptr<const VfsNode>& PagesTree() const { return pagesTree; }

    // The routes of this listener's connections: the web layer's own (WebRoutes.h), added when
    // the listener is made; a higher layer adds its routes before the listener serves.
    RouteTable& Routes() { return routes_; }
    const RouteTable& Routes() const { return routes_; }

    void SetClock(Clock clock) { clock_ = clock; }
    int64_t Now() const { return clock_(); }

    // Start-up rule: with no user at all, administration without authentication, local only.
    void ApplyNoUserSafetyRule(int userCount);

    // HTTPS on the listener's own port: loads the certificate named by CertificateFile and
    // PrivateKeyFile, or (both empty) the generated one beside config.ini, made at the first
    // start; prints its SHA-256 fingerprint. False, with a message, when TLS cannot be offered;
    // the listener then serves plain HTTP only. Called before the listener starts.
    bool PrepareTls();
    // A new reference to the TLS context (the caller frees it), null when TLS is not offered.
    SSL_CTX* AcquireTlsContext() const { return tls_.Acquire(); }
    std::string TlsFingerprint() const { return tls_.Fingerprint(); }
    bool TlsOffered() const { return !tls_.Fingerprint().empty(); }
    static constexpr char kGeneratedCertificate[] = "marlox-cert.pem";
    static constexpr char kGeneratedKey[] = "marlox-key.pem";
    // Deleted items are looked at for expiry this often (seconds) by OnTimer.
    static constexpr int64_t kTrashExpiryInterval = 3600;
    // The certificate files are looked at this often (seconds) by OnTimer.
    static constexpr int64_t kCertificateCheckInterval = 60;

    // Settings (read and written under listenerLock by the callers that share the listener).
    int AdminRequireHttpAuth = 0;
    int AdminRequireLocalConnection = 1;
    std::string admin_password;
    // Further names of this server (a dynamic DNS name the router is reached by, ...), separated
    // by blanks: administration and uploads accept them in Host, like the machine's own names.
    std::string ServerNames;
    // Names of the PEM certificate chain and key; empty: the generated certificate.
    std::string CertificateFile;
    std::string PrivateKeyFile;
    // Plain-HTTP requests from any address but 127.0.0.1 are redirected to https:// on the same
    // host and port, and TLS answers carry Strict-Transport-Security. Read by every request
    // without the lock.
    std::atomic<int> RedirectToHttps{0};

    std::shared_mutex sessionLock;
    SessionTable sessions;
    // The most sessions kept (see create_session); set before the listener serves.
    size_t maxSessions = kMaxSessions;

private:
    SessionTable::node_type DropIdlestSession(int64_t now);

    // Every entry of `sessions` once, in the order of `queuedAt`: when it was made, or put back
    // at the end. An entry not used since it was queued has lastAccess == queuedAt (accesses
    // only move forward), so the first such entry from the front is the idlest of the table:
    // every entry behind it was queued, and so used, no earlier. Dropping it takes no search;
    // entries found used on the way are put back with the current time, as are those holding
    // a working copy (never dropped for room). Under sessionLock (exclusive). Nodes of the
    // table keep their address until they are erased, which happens only through this queue.
    struct Queued {
        SessionTable::value_type* entry;
        int64_t queuedAt;
    };
    std::deque<Queued> order_;
    // No session in the table was last used before this (under sessionLock; see OnTimer).
    int64_t oldestAccess_ = INT64_MAX;
    std::shared_ptr<const VfsNode> pagesTree;
    RouteTable routes_;
    std::string programFolder_;
    Clock clock_ = &SteadySeconds;
    TlsServerContext tls_;
    int64_t nextCertificateCheck_ = 0;  // timer thread only
    // The expiry of deleted items: every kTrashExpiryInterval seconds (the first tick too) the
    // timer hands it to the blocking pool with every user's tree; one at a time.
    static uint64_t expire_trash(BlockingJob& job);
    void trash_expired(IoPacket* packet, uint64_t bytes, bool failed);
    BlockingJob trashJob_;
    std::vector<std::shared_ptr<const VfsNode>> trashTrees_;  // the job's, while it runs
    std::atomic<bool> trashJobRunning_{false};
    int64_t nextTrashExpiry_ = 0;  // timer thread only
    // The expiry of idle partial uploads (web/resumable/): as the trash's, every quarter of the
    // idle time (at least a second, at most an hour).
    static uint64_t expire_uploads(BlockingJob& job);
    void uploads_expired(IoPacket* packet, uint64_t bytes, bool failed);
    BlockingJob uploadsJob_;
    std::vector<std::shared_ptr<const VfsNode>> uploadTrees_;  // the job's, while it runs
    std::atomic<bool> uploadsJobRunning_{false};
    int64_t nextUploadExpiry_ = 0;  // timer thread only
};

}  // namespace marlox
