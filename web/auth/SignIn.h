#pragma once
// Sign-in: the user a request is served as. Basic credentials that name a user and carry its
// password sign that user in; a request without credentials on a session that keeps a user
// signed in is that user; anything else (no credentials, wrong ones, the sign-out route's
// dummy account, any credentials on a signed-out session) is served as the directory's default
// user, or as nobody when there is none (CHTTPSessionParam.h says what the session keeps).
// Failed sign-ins are counted per client address (SignInThrottle.h): while the client must
// wait, its credentials are not even looked at and the request is served as nobody, to be
// answered 429 by the connection.
//
// Threads: any worker; the directory's lock is taken to look the user up, the user's own lock
// (inside CheckPassword) to check the password.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/CHTTPSessionParam.h"

namespace marlox {

class CUser;
class CUserProvider;
class SignInThrottle;

// The user name of the sign-out route's dummy credentials; never an account.
inline constexpr std::string_view kSignOutUser = "signout";

struct SignInResult {
    std::shared_ptr<CUser> user;  // the user served; null: nobody (no default user, or waiting)
    bool hasCredentials = false;  // the request carries Basic credentials
    bool namedUser = false;       // they, or the session, signed in a user with a name: user
    bool bySession = false;       // the session signed the user in (named sessionUser)
    bool adminPassword = false;   // no user, but the password is the administrator password
    int64_t retryAfter = 0;       // > 0: the client must wait this many seconds (user is null)
};

// True when credentials (name) are a sign-in to check: any but the dummy sign-out account.
inline bool IsSignInAttempt(bool hasCredentials, std::string_view name) {
    return hasCredentials && name != kSignOutUser;
}

// A successful sign-in of a user whose password is stored in an older version's form (MD5)
// replaces it by the current one (CClassicUser::UpgradePassword); config.ini is then written
// again by the listener's next tick, through the saver installed at start (the shell's
// SaveConfiguration), off the workers.
using PasswordSaver = int (*)();
void SetPasswordSaver(PasswordSaver saver);
// Writes the configuration when a sign-in replaced a password's form since the last call
// (the timer thread). True when it wrote it.
bool SaveUpgradedPasswords();

// The user for a request whose credentials were parsed (hasCredentials, name, password), on a
// session in state session (a SessionSignIn) that keeps sessionUser signed in when it is
// SESSION_SIGNED_IN. peer is the client's address, read only by a sign-in attempt
// (IsSignInAttempt on a session not signed out), at time now.
// When the credentials sign no user in, isAdminPassword (when given) says whether their
// password is the administrator password: such credentials are no failure (result.adminPassword).
SignInResult SignIn(CUserProvider& directory, bool hasCredentials, const std::string& name, const std::string& password,
                    SignInThrottle& throttle, std::string_view peer, int64_t now, uint8_t session = SESSION_BASIC,
                    std::string_view sessionUser = std::string_view(),
                    const std::function<bool(std::string_view)>& isAdminPassword = nullptr);

}  // namespace marlox
