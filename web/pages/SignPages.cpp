#include "web/pages/SignPages.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "web/DravoHTTP.h"
#include "web/auth/SignIn.h"
#include "web/pages/PageLinks.h"

namespace marlox {

const std::string_view kNoAccountBody =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>No account yet</title></head>"
    "<body><h1>No account is set up yet</h1><p>This server has no user account yet. Its owner sets "
    "one up from the administration page, opened on the server's own machine.</p></body></html>\n";

namespace {

constexpr std::string_view kSignedOutPage =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signed out</title></head>"
    "<body><h1>You are signed out</h1><p>The browser no longer sends your password to this server. "
    "<a href=\"/?action=browse\">Continue</a> or <a href=\"/?action=signin\">sign in again</a>.</p>"
    "</body></html>\n";

// The sign-out route refuses every request that does not carry the dummy "signout" account; a
// browser that comes here by a plain link shows this body when its prompt is cancelled, and the
// script (a file of the pages: no script is written inline) replaces the browser's remembered
// credentials by that dummy account.
constexpr std::string_view kSignOutBody =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Signing out</title></head>"
    "<body><h1>Signing out</h1><p>If this page stays, close the browser to sign out.</p>"
    "<script src=\"/mx-signout.js\"></script></body></html>\n";

}  // namespace

void ServeSignIn(DravoHTTP& connection) {
    // A signed-out session takes credentials again here, and only here.
    const std::shared_ptr<CHTTPSessionParam>& session = connection.session();
    if (session && session->signIn.load(std::memory_order_acquire) == SESSION_SIGNED_OUT &&
        IsSignInAttempt(connection.hasCredentials(), connection.request.user)) {
        connection.sign_in(true);
        if (connection.sign_in_refused())
            return;
    }
    if (!connection.namedUser()) {
        connection.send_unauthorized();
        return;
    }
    const http_request& request = connection.request;
    const auto path = request.parameters.find(std::string_view("path"));
    connection.send_see_other(SignInLocation(path != request.parameters.end() ? path->second : std::string_view()));
}

void ServeSignOut(DravoHTTP& connection) {
    if (connection.hasCredentials() && connection.request.user == kSignOutUser) {
        // The session forgets the sign-in: the credentials the browser may still send no longer
        // sign this session in (CHTTPSessionParam.h).
        if (connection.session())
            connection.session()->SignOut();
        connection.textBody.assign(kSignedOutPage);
        connection.send_text(connection.textBody.data(), static_cast<uint32_t>(connection.textBody.size()), true);
        return;
    }
    connection.send_unauthorized(kSignOutBody);
}

}  // namespace marlox
