#include "web/pages/SignPages.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/CDiskFile.h"
#include "http/http_request.h"
#include "web/CHTTPListener.h"
#include "web/CHTTPService.h"
#include "web/DravoHTTP.h"
#include "web/auth/SignIn.h"
#include "web/pages/PageLinks.h"
#include "web/pages/ServerPages.h"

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

// Text for an HTML attribute or element: the five characters that could end or start markup.
std::string Escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The value of one field of a form body (application/x-www-form-urlencoded), decoded; empty
// when the body has none.
std::string FormField(std::string_view body, std::string_view name) {
    while (!body.empty()) {
        const size_t amp = body.find('&');
        const std::string_view field = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (field.size() > name.size() && field.substr(0, name.size()) == name && field[name.size()] == '=') {
            std::string value(field.substr(name.size() + 1));
            for (char& c : value) {
                if (c == '+')
                    c = ' ';
            }
            UrlDecode(value);
            return value;
        }
    }
    return {};
}

// Where a signed-in request goes: next when safe, else the browsing page at "path".
std::string GoingOn(const http_request& request) {
    const auto next = request.parameters.find(std::string_view("next"));
    if (next != request.parameters.end() && !SafeNext(next->second).empty())
        return std::string(next->second);
    const auto path = request.parameters.find(std::string_view("path"));
    return SignInLocation(path != request.parameters.end() ? path->second : std::string_view());
}

// The form's POST: its body is read whole, then the name and password are checked.
class CSignInForm final : public CHTTPService {
public:
    explicit CSignInForm(DravoHTTP& connection) : connection_(connection) {}
    void Start() override { connection_.read_full_request(&CSignInForm::form_event, this); }

private:
    void form_event(IoPacket*, uint64_t, bool) {
        const std::string_view request = connection_.full_request();
        const auto head = static_cast<size_t>(connection_.head_length());
        const std::string_view body = request.size() > head ? request.substr(head) : std::string_view();
        const std::string name = FormField(body, "username");
        const std::string password = FormField(body, "password");
        std::string next(SafeNext(FormField(body, "next")));
        connection_.end_of_body();
        connection_.sign_in_with(name, password);
        if (connection_.sign_in_retry_after() > 0) {
            SendSignInPage(connection_, SIGNIN_WAIT, next, name, connection_.sign_in_retry_after());
            return;
        }
        if (!connection_.namedUser()) {
            SendSignInPage(connection_, SIGNIN_WRONG, next, name);
            return;
        }
        connection_.send_see_other(next.empty() ? SignInLocation({}) : next);
    }

    DravoHTTP& connection_;
};

}  // namespace

bool WantsPage(const http_request& request) {
    const http_header_option* accept = request.FindHeader("Accept");
    return accept != nullptr && accept->value.find("text/html") != std::string_view::npos;
}

std::string_view SafeNext(std::string_view next) {
    if (next.empty() || next.front() != '/' || (next.size() > 1 && (next[1] == '/' || next[1] == '\\')))
        return {};
    for (char c : next) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
            return {};
    }
    return next;
}

void SendSignInPage(DravoHTTP& connection, SignInState state, std::string_view next, std::string_view user,
                    int64_t wait) {
    static constexpr const char* kStates[] = {"asked", "asked", "wrong", "wait"};
    const std::string seconds = std::to_string(wait > 0 ? wait : 0);
    const PageFields fields{{"signin_state", kStates[state]},
                            {"signin_wait", seconds},
                            {"signin_next", Escaped(SafeNext(next))},
                            {"signin_user", Escaped(user)}};
    std::string& text = connection.textBody;
    if (!LoadTemplate(connection, fields, "/Server Pages/SignIn.html", text)) {
        connection.send_unauthorized();
        return;
    }
    // No Basic challenge: the browser shows this page instead of its own dialog. The scheme
    // named is the page's form, which no browser answers by itself.
    const http_header_option challenge{"WWW-Authenticate", "Form realm=\"Marlox Server\""};
    const http_header_option noStore{"Cache-Control", "no-store"};
    if (state == SIGNIN_WAIT)
        connection.send_answer(429, "Too Many Requests", "text/html; charset=utf-8", text,
                               {http_header_option{"Retry-After", seconds}, noStore});
    else if (state == SIGNIN_OPENED)
        connection.send_answer(200, "OK", "text/html; charset=utf-8", text, {noStore});
    else
        connection.send_answer(401, "Unauthorized", "text/html; charset=utf-8", text, {challenge, noStore});
}

void ServeSignIn(DravoHTTP& connection) {
    if (connection.request.method == "POST") {
        if (connection.foreign_origin_refused())
            return;
        auto* form = new CSignInForm(connection);
        connection.signInForm.reset(form);
        form->Start();
        return;
    }
    // A signed-out session takes credentials again here, and only here.
    const std::shared_ptr<CHTTPSessionParam>& session = connection.session();
    if (session && session->signIn.load(std::memory_order_acquire) == SESSION_SIGNED_OUT &&
        IsSignInAttempt(connection.hasCredentials(), connection.request.user)) {
        connection.sign_in(true);
        if (connection.sign_in_refused())
            return;
    }
    if (!connection.namedUser()) {
        if (WantsPage(connection.request))
            SendSignInPage(connection, SIGNIN_OPENED, GoingOn(connection.request));
        else
            connection.send_unauthorized();
        return;
    }
    connection.send_see_other(GoingOn(connection.request));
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
