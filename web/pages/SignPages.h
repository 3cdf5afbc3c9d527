#pragma once
// The pages about accounts: sign-in (a redirection to the browsing page once signed in as a
// named user), sign-out, and what "/" shows before any account exists.

#include <string_view>

namespace marlox {

class DravoHTTP;

// The body of the 401 that "/" gets from elsewhere than this machine while no account exists.
extern const std::string_view kNoAccountBody;

// "signin": 303 to the browsing page (opened at the folder of the "path" parameter) for a
// request signed in as a named user, otherwise 401 with the challenge. On a signed-out session
// the request's credentials are checked again here (the one route where they count again).
void ServeSignIn(DravoHTTP& connection);
// "signout": for the dummy account "signout", the session forgets its sign-in and the
// signed-out page is sent; otherwise 401 with a page whose script signs the browser in as that
// account.
void ServeSignOut(DravoHTTP& connection);

}  // namespace marlox
