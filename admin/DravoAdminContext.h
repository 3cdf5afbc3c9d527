#pragma once
// DravoAdminContext: what the administration operations need, provided over one web connection
// (DravoHTTP): its access test and current user, its session's working copy of the user
// directory, the listener's settings and port, the machine's addresses and the gateway.
//
// The SOAP bridge makes one for the connection it serves and passes it to each exchange; it
// lives no longer than the connection and is used by the connection's worker only. Locks:
// WithWorkingDirectory and CommitWorkingDirectory hold the session's lock (then the copy's
// directory lock); settings are read and written under the listener's lock.

#include <memory>

#include "admin/AdminContext.h"

namespace marlox {

class CUser;
class DravoHTTP;

// The write-back of config.ini (the shell's SaveConfiguration), installed at start.
using ConfigurationSaver = int (*)();
void SetConfigurationSaver(ConfigurationSaver saver);

class DravoAdminContext final : public AdminContext {
public:
    explicit DravoAdminContext(DravoHTTP& connection);
    ~DravoAdminContext() override;

    bool admin_access_denied() override;
    AdminUser* currentUser() override;
    bool HasDefaultUser() override;
    bool HasAnyUser() override;
    int WithWorkingDirectory(const std::function<int(AdminDirectory&)>& edit) override;
    void CommitWorkingDirectory() override;
    bool SaveConfiguration() override;
    bool ListSystemFolder(const std::string& hostPath, std::vector<AdminListingEntry>& entries) override;
    int ListenerPort() override;
    int PortRedirected() override;
    AdminSettings GetAdminSettings() override;
    void SetAdminSettings(const AdminSettings& settings) override;
    bool RestartListener(int port) override;
    int RedirectPort() override;
    void SetRedirectIfIGD(bool redirect) override;
    std::string HttpsFingerprint() override;
    bool RedirectToHttps() override;
    void SetRedirectToHttps(bool redirect) override;
    bool QueryInternetInterface(std::uint32_t& address) override;
    std::vector<std::uint32_t> LocalAddresses() override;
    int DiscoverIgdStatus() override;
    std::string ShareLinkBase() override;

    class UserAdapter;

private:
    DravoHTTP& connection_;
    std::unique_ptr<UserAdapter> currentUser_;
};

}  // namespace marlox
