#include "web/CHTTPListener.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "config/CLoadConfig.h"
#include "messages/Report.h"
#include "web/AdminPassword.h"
#include "web/DravoHTTP.h"

namespace marlox {

int64_t CHTTPListener::SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

CHTTPListener::CHTTPListener(uint16_t port_, uint32_t bindAddress_, const std::string& name_)
    : CNetListener(port_, bindAddress_, name_) {
    redirectIfIGD = 1;
    auto root = std::make_shared<VfsNode>();
    ApplyRootRights(*root);
    pagesTree = std::move(root);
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
    int redirect = static_cast<int>(redirectIfIGD);
    config.ExchangeInt("RedirectIfIGD", redirect, 1);
    // A save only reads the field: listeners read it without a lock on other threads.
    if (!config.IsWriting())
        redirectIfIGD = static_cast<uint32_t>(redirect);
}

void CHTTPListener::OnTimer() {
    const int64_t now = Now();
    auto idle = [now](const SessionTable::value_type& entry) {
        return now - entry.second->lastAccess.load(std::memory_order_relaxed) > SESSION_IDLE_LIMIT;
    };
    // The table can hold many thousands of sessions: it is searched under the shared lock, so
    // that requests keep finding their sessions meanwhile, and locked exclusively only when
    // there is something to remove.
    {
        std::shared_lock<std::shared_mutex> guard(listenerLock);
        if (std::none_of(sessions.begin(), sessions.end(), idle))
            return;
    }
    std::unique_lock<std::shared_mutex> guard(listenerLock);
    std::erase_if(sessions, idle);
}

CHTTPListener::SessionTable::value_type* CHTTPListener::create_session() {
    std::string id;
    if (!MakeSessionId(id))
        return nullptr;
    auto [entry, inserted] = sessions.try_emplace(std::move(id));
    if (inserted)
        entry->second = std::make_shared<CHTTPSessionParam>(Now());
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
