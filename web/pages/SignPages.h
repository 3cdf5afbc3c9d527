#pragma once
// The pages about accounts: sign-in (a redirection to the browsing page once signed in as a
// named user), sign-out, and what "/" shows before any account exists.

#include <cstdint>
#include <string>
#include <string_view>

namespace marlox {

class DravoHTTP;
class http_request;

// The body of the 401 that "/" gets from elsewhere than this machine while no account exists.
extern const std::string_view kNoAccountBody;

// "signin": 303 to where the visitor was going (the "next" parameter, a path of this server, or
// the browsing page at the folder of the "path" parameter) for a request signed in as a named
// user; otherwise a browser (WantsPage) gets the sign-in page (200) and any other client the
// Basic challenge. On a signed-out session the request's credentials are checked again here
// (the one route where they count again). A POST is the sign-in page's form (username,
// password, next; from this server's own pages only): a right name and password sign the
// session in and go on to next (303); a wrong one gives the page again saying so (401); while
// the throttle makes the client wait, the page says for how long (429 with Retry-After).
void ServeSignIn(DravoHTTP& connection);

// True when the request comes from a browser showing pages: its Accept header names text/html
// (a navigation does; scripts, SOAP calls and command-line clients do not).
bool WantsPage(const http_request& request);
// next when it is a path of this server to go back to after signing in: it begins with one
// "/" (not "//" nor "/\", which a browser takes as another host) and holds no control
// character or blank; else empty.
std::string_view SafeNext(std::string_view next);

// What the sign-in page says above its form, and its status: SIGNIN_OPENED (the sign-in route
// itself: 200), SIGNIN_ASKED (a page that needs a sign-in: 401), SIGNIN_WRONG (401),
// SIGNIN_WAIT (429 with Retry-After wait).
enum SignInState : uint8_t { SIGNIN_OPENED = 0, SIGNIN_ASKED, SIGNIN_WRONG, SIGNIN_WAIT };
// Sends the sign-in page (Server Pages/SignIn.html) that goes on to next (kept only when
// SafeNext); user is the name typed before, written back into the form.
void SendSignInPage(DravoHTTP& connection, SignInState state, std::string_view next, std::string_view user = {},
                    int64_t wait = 0);
// "signout": for the dummy account "signout", the session forgets its sign-in and the
// signed-out page is sent; otherwise 401 with a page whose script signs the browser in as that
// account.
void ServeSignOut(DravoHTTP& connection);

}  // namespace marlox
