#include "web/auth/SignIn.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>

#include "users/CUser.h"
#include "users/CUserProvider.h"
#include "web/auth/SignInThrottle.h"

namespace marlox {
namespace {

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(directory_.Mutex());
        ann_ = directory_.CreateUser();
        ann_->SetUserName("ann");
        ann_->SetPassword("pass");
        guest_ = directory_.CreateUser();  // no name, no password: the default user
        directory_.SetDefaultUser(guest_.get());
    }
    SignInResult Run(bool credentials, const std::string& name, const std::string& password,
                     const char* peer = "10.0.0.1") {
        return SignIn(directory_, credentials, name, password, throttle_, peer, 1000);
    }

    CClassicUserProvider directory_;
    SignInThrottle throttle_;
    std::shared_ptr<CUser> ann_;
    std::shared_ptr<CUser> guest_;
};

TEST_F(SignInTest, WhoARequestIsServedAs) {
    struct Case {
        const char* name;
        bool credentials;
        std::string user;
        std::string password;
        bool ann;  // served as ann, else as the default user
        bool named;
        size_t counted;  // clients the throttle counts afterwards
    };
    const Case cases[] = {
        {"no credentials", false, "", "", false, false, 0},
        {"right password", true, "ann", "pass", true, true, 0},
        {"user names are exact", true, "Ann", "pass", false, false, 1},
        {"wrong password", true, "ann", "wrong", false, false, 1},
        {"no such user", true, "bob", "pass", false, false, 1},
        {"the default user is no sign-in", true, "", "", false, false, 0},
        {"the sign-out account is not checked", true, "signout", "signout", false, false, 0},
    };
    for (const Case& c : cases) {
        SignInThrottle fresh;
        const SignInResult result = SignIn(directory_, c.credentials, c.user, c.password, fresh, "10.0.0.1", 1000);
        EXPECT_EQ(result.user, c.ann ? ann_ : guest_) << c.name;
        EXPECT_EQ(result.hasCredentials, c.credentials) << c.name;
        EXPECT_EQ(result.namedUser, c.named) << c.name;
        EXPECT_EQ(result.retryAfter, 0) << c.name;
        EXPECT_EQ(fresh.ClientCount(), c.counted) << c.name;
    }
}

// What the request's session says: a signed-out session does not look at credentials (nor
// counts them), a session that keeps a user signed in serves requests without credentials as
// that user, and credentials sent anyway are checked as on any session.
TEST_F(SignInTest, WhatTheSessionSays) {
    struct Case {
        const char* name;
        uint8_t session;
        const char* sessionUser;
        bool credentials;
        std::string user;
        std::string password;
        bool ann;  // served as ann, else as the default user
        bool bySession;
        size_t counted;
    };
    const Case cases[] = {
        {"signed out: the right password is not checked", SESSION_SIGNED_OUT, "", true, "ann", "pass", false, false, 0},
        {"signed out: a wrong one is not counted", SESSION_SIGNED_OUT, "", true, "ann", "bad", false, false, 0},
        {"signed out without credentials", SESSION_SIGNED_OUT, "", false, "", "", false, false, 0},
        {"kept by the session", SESSION_SIGNED_IN, "ann", false, "", "", true, true, 0},
        {"kept, but credentials are checked", SESSION_SIGNED_IN, "ann", true, "ann", "bad", false, false, 1},
        {"kept, and the right ones sign in", SESSION_SIGNED_IN, "ann", true, "ann", "pass", true, false, 0},
        {"kept for a user removed since", SESSION_SIGNED_IN, "bob", false, "", "", false, false, 0},
        {"basic", SESSION_BASIC, "ann", false, "", "", false, false, 0},
    };
    for (const Case& c : cases) {
        SignInThrottle fresh;
        const SignInResult result =
            SignIn(directory_, c.credentials, c.user, c.password, fresh, "10.0.0.1", 1000, c.session, c.sessionUser);
        EXPECT_EQ(result.user, c.ann ? ann_ : guest_) << c.name;
        EXPECT_EQ(result.namedUser, c.ann) << c.name;
        EXPECT_EQ(result.bySession, c.bySession) << c.name;
        EXPECT_EQ(result.hasCredentials, c.credentials) << c.name;
        EXPECT_EQ(fresh.ClientCount(), c.counted) << c.name;
    }
}

// Credentials that sign no user in may carry the administrator password: no failure then.
TEST_F(SignInTest, TheAdministratorPasswordIsNoFailedSignIn) {
    const std::function<bool(std::string_view)> isAdminPassword = [](std::string_view password) {
        return password == "admin secret";
    };
    struct Case {
        std::string user;
        std::string password;
        bool ann;
        bool adminPassword;
        size_t counted;
    };
    const Case cases[] = {
        {"", "admin secret", false, true, 0},    {"anyone", "admin secret", false, true, 0},
        {"ann", "admin secret", false, true, 0},  // not ann's password, but the administrator's
        {"ann", "pass", true, false, 0},          // a user's own password signs the user in
        {"anyone", "wrong", false, false, 1},
    };
    for (const Case& c : cases) {
        SignInThrottle fresh;
        const SignInResult result =
            SignIn(directory_, true, c.user, c.password, fresh, "10.0.0.1", 1000, SESSION_BASIC, "", isAdminPassword);
        EXPECT_EQ(result.user, c.ann ? ann_ : guest_) << c.user << " " << c.password;
        EXPECT_EQ(result.namedUser, c.ann) << c.user;
        EXPECT_EQ(result.adminPassword, c.adminPassword) << c.user << " " << c.password;
        EXPECT_EQ(fresh.ClientCount(), c.counted) << c.user << " " << c.password;
    }
    // A signed-out session does not look at it either.
    SignInThrottle fresh;
    EXPECT_FALSE(
        SignIn(directory_, true, "", "admin secret", fresh, "10.0.0.1", 1000, SESSION_SIGNED_OUT, "", isAdminPassword)
            .adminPassword);
}

// Once the client must wait, even the right password is not looked at; other clients go on.
TEST_F(SignInTest, AWaitingClientIsServedAsNobody) {
    for (int i = 0; i <= SignInThrottle::kFreeFailures; ++i)
        Run(true, "ann", "guess" + std::to_string(i));
    const SignInResult waiting = Run(true, "ann", "pass");
    EXPECT_GT(waiting.retryAfter, 0);
    EXPECT_EQ(waiting.user, nullptr);
    EXPECT_FALSE(waiting.namedUser);
    // Requests without credentials, and from elsewhere, are served as before.
    EXPECT_EQ(Run(false, "", "").user, guest_);
    EXPECT_EQ(Run(true, "signout", "signout").user, guest_);
    EXPECT_EQ(Run(true, "ann", "pass", "10.0.0.2").user, ann_);
}

TEST(SignIn, WithoutDefaultUserAFailedSignInIsNobody) {
    CClassicUserProvider directory;
    SignInThrottle throttle;
    EXPECT_EQ(SignIn(directory, false, "", "", throttle, "", 0).user, nullptr);
    EXPECT_EQ(SignIn(directory, true, "ann", "pass", throttle, "10.0.0.1", 0).user, nullptr);
}

}  // namespace
}  // namespace marlox
