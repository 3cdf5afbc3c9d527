#include "shell/ServerHooks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "admin/DravoAdminContext.h"
#include "admin/WebServiceHTTP.h"
#include "config/CLoadConfig.h"
#include "http/CFlashUpload.h"
#include "media/ThumbnailService.h"
#include "messages/Report.h"
#include "net/CListen.h"
#include "net/CNetwork.h"
#include "net/NetAddress.h"
#include "shell/Service.h"
#include "shell/Shell.h"
#include "upnp/CIgdClient.h"
#include "upnp/RedirectPort.h"
#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "users/VfsCursor.h"
#include "users/shares/ShareLinks.h"
#include "web/CHTTPListener.h"
#include "web/auth/SignIn.h"
#include "web/dav/DavCommon.h"
#include "web/dav/DeadPropertyStore.h"
#include "web/files/FileOperations.h"
#include "web/files/Thumbnail.h"
#include "web/resumable/ResumableUpload.h"

namespace marlox::hooks {

namespace {

// The live user directory, when the one registered is the classic one.
std::shared_ptr<CClassicUserProvider> LiveUserDirectory() {
    return std::dynamic_pointer_cast<CClassicUserProvider>(GetUserDirectory());
}

// Every mapped folder of a tree (the node and the nodes below it) loses the temporary files of
// uploads that an earlier run left behind when it ended in the middle of them: at start, every
// one that no upload holds (its lock is free), whatever its age.
void RemoveStaleUploads(const VfsNode& root, const VfsNode& node, const std::string& path, int64_t now) {
    VfsCursor cursor;
    std::string resolved = path;
    if (cursor.Resolve(resolved, root) && cursor.effective.fileType == 1 && !cursor.effective.realPath.empty())
        CFlashUpload::RemoveStaleTemporaries(cursor.effective.realPath, now, 0);
    for (const auto& [name, child] : node.children)
        RemoveStaleUploads(root, *child, JoinVirtualPath(path, name), now);
}

// The thumbnail helpers (marlox-thumbnailer beside the program) and their cache in the state
// folder, beside config.ini (the working folder: /var/lib/marlox-server for the service).
// MARLOX_THUMBNAILER_TEST lets the helper obey the test requests; MARLOX_THUMBNAIL_TIMEOUT_MS
// shortens the time a job may take (tests of a hanging helper).
void StartThumbnails() {
    if (ThumbnailHelpers() <= 0)
        return;
    ThumbnailSettings settings;
    settings.helperPath = ProgramFolder() + "/marlox-thumbnailer";
    std::error_code error;
    settings.cacheFolder = (std::filesystem::current_path(error) / "thumbnails").string();
    settings.cacheBytes = ThumbnailCacheBytes();
    settings.helpers = ThumbnailHelpers();
    const char* test = std::getenv("MARLOX_THUMBNAILER_TEST");
    settings.testRequests = test != nullptr && *test == '1';
    if (const char* timeout = std::getenv("MARLOX_THUMBNAIL_TIMEOUT_MS"); timeout != nullptr && *timeout != 0)
        settings.timeoutMs = std::max(100, std::atoi(timeout));
    if (!ThumbnailService::Start(settings))
        MX_TRACE("thumbnails off: the folder %s cannot be made\n", settings.cacheFolder.c_str());
}

}  // namespace

void ClearUserProviders() { marlox::ClearUserProviders(); }
// The engine's result is not examined: a failed start shows as listeners that cannot listen.
void StartNetwork() {
    CNetwork::Start();
    // Listeners with RedirectIfIGD ask the UPnP gateway when they start.
    InstallPortRedirector();
}

// The engine's initialisation reports message 24 and ends the process itself on failure.
bool InitCrypto() { return CNetwork::InitOpenSSL() == 0; }

void ClearListeners() { listeners.clear(); }
void CreateServerObjects() {
    // The user directory: created, registered (it becomes the live one), loaded afterwards.
    // Listings refuse the program's own folder.
    SetProgramFolder(ProgramFolder());
    RegisterUserProvider(std::make_shared<CClassicUserProvider>());
    // The one HTTP listener (port 3334, any address), serving the "Server Pages" folder beside
    // the program to anyone.
    auto* listener = new CHTTPListener(CHTTPListener::kDefaultPort, 0, "");
    // The SOAP administration service of its connections (the web layer's routes are its own).
    WebServiceHTTP::AddRoute(listener->Routes());
    listener->SetProgramFolder(ProgramFolder());
    listeners.push_back(listener);
    // The administration's save writes config.ini the way the exit path does.
    SetConfigurationSaver(&marlox::SaveConfiguration);
    // So does a sign-in that replaced a password's older digest.
    SetPasswordSaver(&marlox::SaveConfiguration);
    // The share links, in a file of their own beside config.ini. A file that cannot be read is
    // left as it is: the links made meanwhile are kept in memory only.
    auto links = std::make_shared<ShareLinks>(kShareLinksFile);
    if (!links->Load()) {
        std::printf("The share links file %s cannot be read; new links are not kept after a restart.\n",
                    kShareLinksFile);
        std::fflush(stdout);
        links = std::make_shared<ShareLinks>(std::string());
    }
    SetShareLinks(std::move(links));
    // The WebDAV properties of items on file systems without extended attributes, likewise.
    auto properties = std::make_shared<DeadPropertyStore>(kDeadPropertyStoreFile, DeadPropertyStore::kDefaultCapBytes);
    if (!properties->Load()) {
        std::printf(
            "The WebDAV properties file %s cannot be read; properties set on file systems without extended "
            "attributes are not kept after a restart.\n",
            kDeadPropertyStoreFile);
        std::fflush(stdout);
        properties = std::make_shared<DeadPropertyStore>(std::string(), DeadPropertyStore::kDefaultCapBytes);
    }
    SetDeadPropertyStore(std::move(properties));
}
void SerializeAll(CLoadConfig& config) {
    config.SelectSection("General");
    ConfigureTrash(config);
    ConfigureDav(config);
    ConfigureResumableUploads(config);
    ConfigureThumbnails(config);
    std::vector<std::shared_ptr<const VfsNode>> trees;
    if (auto directory = LiveUserDirectory()) {
        std::lock_guard<std::mutex> lock(directory->Mutex());
        directory->Serialize(config);
        for (auto user = directory->FirstUser(); user; user = directory->NextUser()) {
            if (auto tree = user->GetFileSystem())
                trees.push_back(std::move(tree));
        }
    }
    ConfigureListeners(config);
    // Before any request is served: the trees read above are not shared yet.
    const auto now = static_cast<int64_t>(std::time(nullptr));
    for (const auto& tree : trees)
        RemoveStaleUploads(*tree, *tree, "/", now);
}
void ApplyNoUserSafetyRule() {
    auto directory = GetUserDirectory();
    const int users = directory ? directory->GetUserCount() : 0;
    for (CNetListener* listener : listeners) {
        if (auto* http = dynamic_cast<CHTTPListener*>(listener))
            http->ApplyNoUserSafetyRule(users);
    }
}

void SerializeAllForSave(CLoadConfig& config) {
    // The General section comes first: the writer opened it.
    ConfigureTrash(config);
    ConfigureDav(config);
    ConfigureResumableUploads(config);
    ConfigureThumbnails(config);
    // Users first, written while the live directory's lock keeps saves and requests out.
    if (auto directory = LiveUserDirectory()) {
        std::lock_guard<std::mutex> lock(directory->Mutex());
        directory->Serialize(config);
    }
    // Then every listener's section, each under its own lock, once the directory's lock is
    // released: a listener's lock comes before a session's and the directory's, never after.
    ConfigureListeners(config);
    config.Save();
}

void StartListeners() {
    StartThumbnails();
    for (CNetListener* listener : listeners) {
        if (auto* http = dynamic_cast<CHTTPListener*>(listener))
            http->PrepareTls();
    }
    marlox::StartListeners();
}

int ListeningPort() {
    if (listeners.empty() || !listeners.front()->IsListening())
        return -1;
    return listeners.front()->port;
}

std::vector<std::string> LocalAddressTexts() {
    std::vector<std::string> texts;
    for (const sockaddr_in& address : localAddresses) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) != nullptr)
            texts.emplace_back(text);
    }
    return texts;
}

std::string ExternalAddressText() {
    if (listeners.empty() || listeners.front()->portRedirected.load() == 0)
        return "";
    return igdClient.ExternalAddress();
}

void NotifyServiceReady() {
    if (!g_shell.runningAsService)
        return;
    const std::string state = "READY=1\nSTATUS=Listening on port " + std::to_string(ListeningPort()) +
                              "; administration on this machine: " + BuildAdminUrl();
    NotifyServiceState(state.c_str());
}

void NotifyServiceCannotListen() {
    if (!g_shell.runningAsService)
        return;
    const int port = listeners.empty() ? CHTTPListener::kDefaultPort : listeners.front()->port.load();
    const std::string state =
        "STATUS=Cannot listen on port " + std::to_string(port) + " (in use by another program?); stopping";
    NotifyServiceState(state.c_str());
}

void NotifyServiceStopping() {
    if (g_shell.runningAsService)
        NotifyServiceState("STOPPING=1\nSTATUS=Stopping: writing config.ini and closing the connections");
}

void StopListeners() { marlox::StopListeners(); }
void StopNetwork() {
    // Its jobs complete before the engine stops (their connections are closing already).
    ThumbnailService::Stop();
    CNetwork::Stop();
}
void ShutdownUserProviders() { marlox::ShutdownUserProviders(); }
int FirstListenerPort() { return listeners.empty() ? -1 : listeners.front()->port.load(); }

}  // namespace marlox::hooks
