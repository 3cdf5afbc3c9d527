#include "web/auth/SignIn.h"

#include <atomic>
#include <functional>
#include <mutex>

#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "web/auth/SignInThrottle.h"

namespace marlox {

namespace {

std::atomic<PasswordSaver> g_passwordSaver{nullptr};
std::atomic<bool> g_passwordUpgraded{false};

}  // namespace

void SetPasswordSaver(PasswordSaver saver) { g_passwordSaver.store(saver); }

bool SaveUpgradedPasswords() {
    const PasswordSaver saver = g_passwordSaver.load();
    if (saver == nullptr || !g_passwordUpgraded.exchange(false))
        return false;
    if (saver() != 0) {
        g_passwordUpgraded.store(true);  // tried again at the next tick
        return false;
    }
    return true;
}

SignInResult SignIn(CUserProvider& directory, bool hasCredentials, const std::string& name, const std::string& password,
                    SignInThrottle& throttle, std::string_view peer, int64_t now, uint8_t session,
                    std::string_view sessionUser, const std::function<bool(std::string_view)>& isAdminPassword) {
    SignInResult result;
    result.hasCredentials = hasCredentials;
    // A signed-out session does not look at the credentials the browser still sends.
    if (session != SESSION_SIGNED_OUT && IsSignInAttempt(hasCredentials, name)) {
        result.retryAfter = throttle.RetryAfter(peer, now);
        if (result.retryAfter > 0)
            return result;
        std::shared_ptr<CUser> user;
        {
            std::lock_guard<std::mutex> guard(directory.Mutex());
            user = directory.FindUserByName(name.c_str());
        }
        // The digest is checked under the user's own lock, outside the directory's: a user stays
        // valid while it is held, whatever a save does to the directory meanwhile.
        if (user && user->CheckPassword(password.c_str())) {
            // The password is known right now: an older form of it is replaced.
            auto* classic = dynamic_cast<CClassicUser*>(user.get());
            if (!name.empty() && classic != nullptr && classic->NeedsPasswordUpgrade() &&
                classic->UpgradePassword(password.c_str()))
                g_passwordUpgraded.store(true);
            result.user = std::move(user);
        }
        // The default user has no name: its empty name and password are no sign-in.
        result.namedUser = result.user && !name.empty();
        if (!result.namedUser && isAdminPassword && !password.empty() && isAdminPassword(password)) {
            result.adminPassword = true;
        } else if (!result.user) {
            // Only a digest of what was tried is kept, to know a repeated attempt.
            const size_t tried = std::hash<std::string>{}(name)*31 + std::hash<std::string>{}(password);
            throttle.Failed(peer, tried, now);
        }
    } else if (!hasCredentials && session == SESSION_SIGNED_IN && !sessionUser.empty()) {
        // The session checked the password when it signed the user in; a user removed since is
        // no longer found.
        std::lock_guard<std::mutex> guard(directory.Mutex());
        result.user = directory.FindUserByName(std::string(sessionUser).c_str());
        result.namedUser = result.bySession = result.user != nullptr;
    }
    if (!result.user) {
        std::lock_guard<std::mutex> guard(directory.Mutex());
        result.user = directory.GetDefaultUser();
    }
    return result;
}

}  // namespace marlox
