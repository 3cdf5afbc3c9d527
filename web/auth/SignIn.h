#pragma once
// Sign-in: the user a request is served as. Basic credentials that name a user and carry its
// password sign that user in; anything else (no credentials, wrong ones, the sign-out route's
// dummy account) is served as the directory's default user, or as nobody when there is none.
// Failed sign-ins are counted per client address (SignInThrottle.h): while the client must
// wait, its credentials are not even looked at and the request is served as nobody, to be
// answered 429 by the connection.
//
// Threads: any worker; the directory's lock is taken to look the user up, the user's own lock
// (inside CheckPassword) to check the password.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace marlox {

class CUser;
class CUserProvider;
class SignInThrottle;

// The user name of the sign-out route's dummy credentials; never an account.
inline constexpr std::string_view kSignOutUser = "signout";

struct SignInResult {
    std::shared_ptr<CUser> user;  // the user served; null: nobody (no default user, or waiting)
    bool hasCredentials = false;  // the request carries Basic credentials
    bool namedUser = false;       // they signed in a user with a name: user
    int64_t retryAfter = 0;       // > 0: the client must wait this many seconds (user is null)
};

// True when credentials (name) are a sign-in to check: any but the dummy sign-out account.
inline bool IsSignInAttempt(bool hasCredentials, std::string_view name) {
    return hasCredentials && name != kSignOutUser;
}

// The user for a request whose credentials were parsed (hasCredentials, name, password). peer
// is the client's address, read only by a sign-in attempt (IsSignInAttempt), at time now.
SignInResult SignIn(CUserProvider& directory, bool hasCredentials, const std::string& name, const std::string& password,
                    SignInThrottle& throttle, std::string_view peer, int64_t now);

}  // namespace marlox
