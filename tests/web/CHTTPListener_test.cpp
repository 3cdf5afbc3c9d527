#include "web/CHTTPListener.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/CLoadConfig.h"
#include "tests/support/TestSupport.h"
#include "users/CUserProvider.h"
#include "web/DravoHTTP.h"
#include "web/auth/AdminPassword.h"

namespace marlox {
namespace {

// One variable serves the whole program, so a time set by one test is still there in the next.
// Tests whose result depends on time set it before they create a session.
int64_t g_now = 0;
int64_t TestClock() { return g_now; }

// Both steps of a new session, sessionLock held by the caller; null when the generator fails.
CHTTPListener::SessionTable::value_type* Create(CHTTPListener& listener) {
    CHTTPListener::NewSession fresh;
    if (!CHTTPListener::PrepareSession(fresh))
        return nullptr;
    CHTTPListener::SessionTable::node_type dropped;
    return listener.create_session(std::move(fresh), dropped);
}

// A listener's table bounded to bound sessions and filled with that many, made at
// 100, 101, ...: their ids in that order. sessionLock held by the caller.
std::vector<std::string> FillToBound(CHTTPListener& listener, size_t bound) {
    listener.maxSessions = bound;
    std::vector<std::string> ids;
    for (size_t i = 0; i < bound; ++i) {
        g_now = 100 + static_cast<int64_t>(i);
        ids.push_back(Create(listener)->first);
    }
    return ids;
}

// A temporary folder for config files, removed at the end.
class ConfigFiles : public ::testing::Test {
protected:
    std::string File(const char* name) const { return dir_.File(name); }
    // Puts the UTF-8 byte order mark in front itself, so text must come without one. Read returns
    // the mark with the rest.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << "\xEF\xBB\xBF" << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Loads text into listener, then saves listener into another file and returns it.
    std::string RoundTrip(CHTTPListener& listener, const std::string& text) {
        Write(File("in.ini"), text);
        CLoadConfig reader;
        reader.OpenRead(File("in.ini"));
        // Configure works in both directions: with a reader it takes the values from the file, and
        // with a writer, as in Save, it puts them out.
        listener.Configure(reader);
        reader.Close();
        return Save(listener);
    }
    std::string Save(CHTTPListener& listener) {
        CLoadConfig writer;
        writer.OpenWrite(File("out.ini"));
        listener.Configure(writer);
        writer.Save();
        writer.Close();
        return Read(File("out.ini"));
    }
    // The framework builds a new fixture for each test, so in.ini and out.ini of different tests
    // do not meet.
    test::TempDir dir_;
};

using ListenerSettings = ConfigFiles;

// The table is searched with the cookie's text as it came: only the id's exact 40 characters
// find the session.
TEST(SessionTable, FoundByItsExactIdOnly) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
    const std::string id = Create(listener)->first;
    ASSERT_EQ(id.size(), kSessionIdLength);
    const std::string cases[] = {id.substr(0, 39), id + "a", "", id.substr(1), id.substr(1) + "0"};
    for (const std::string& text : cases)
        EXPECT_EQ(listener.sessions.find(std::string_view(text)), listener.sessions.end()) << text;
    const auto found = listener.sessions.find(std::string_view(id));
    ASSERT_NE(found, listener.sessions.end());
    EXPECT_EQ(found->first.view(), id);
}

TEST(SessionExpiry, IdleLimitIs1800Seconds) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    g_now = 1000;
    std::string kept, expired;
    {
        std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
        expired = Create(listener)->first;
        kept = Create(listener)->first;
    }
    ASSERT_NE(kept, expired);
    // Both last used at 1000; one is used again at 1001.
    g_now = 1001;
    listener.sessions.at(kept)->lastAccess = 1001;

    g_now = 2800;  // 1800 s idle for the first: survives
    listener.OnTimer();
    EXPECT_EQ(listener.sessions.size(), 2u);
    g_now = 2801;  // 1801 s idle: removed; the other is 1800 s idle
    listener.OnTimer();
    EXPECT_EQ(listener.sessions.count(expired), 0u);
    EXPECT_EQ(listener.sessions.count(kept), 1u);
    g_now = 2802;
    listener.OnTimer();
    EXPECT_TRUE(listener.sessions.empty());
}

// A session used again is searched for again only when it can be idle, and then removed on time.
TEST(SessionExpiry, ASessionUsedAgainExpiresFromItsLastUse) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    g_now = 1000;
    std::string id;
    {
        std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
        id = Create(listener)->first;
    }
    listener.sessions.at(id)->lastAccess = 2000;
    for (int64_t now : {2801, 3000, 3800}) {
        g_now = now;
        listener.OnTimer();
        EXPECT_EQ(listener.sessions.count(id), 1u) << now;
    }
    g_now = 3801;
    listener.OnTimer();
    EXPECT_TRUE(listener.sessions.empty());
}

TEST(SessionExpiry, ConnectionKeepsARemovedSessionAlive) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    g_now = 0;
    std::shared_ptr<CHTTPSessionParam> held;
    {
        std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
        held = Create(listener)->second;
    }
    EXPECT_EQ(held->lastAccess, 0);
    g_now = 5000;
    listener.OnTimer();
    EXPECT_TRUE(listener.sessions.empty());
    EXPECT_EQ(held.use_count(), 1);
}

// At its bound the table drops an eighth of itself (here 2 of 16): the sessions idle longest,
// passing over those that hold an administration working copy, however idle; it never grows
// past the bound.
TEST(SessionBound, TheIdlestWithoutWorkingCopyGoFirst) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
    const std::vector<std::string> ids = FillToBound(listener, 16);
    listener.sessions.at(ids[0])->workingDirectory = std::make_shared<CClassicUserProvider>();
    listener.sessions.at(ids[1])->lastAccess = 150;  // used again: 2 is now the idlest
    g_now = 200;
    const std::string added = Create(listener)->first;
    EXPECT_EQ(listener.sessions.size(), 16u);
    EXPECT_EQ(listener.sessions.count(ids[2]), 0u);
    for (int i : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        EXPECT_EQ(listener.sessions.count(ids[i]), 1u) << i;
    EXPECT_EQ(listener.sessions.count(added), 1u);
    // Then 3, 4, ... 15 by age; 1 (last used at 150) goes after them, before the one made at 200.
    for (int i = 3; i < 16; ++i) {
        g_now = 200 + i;
        ASSERT_NE(Create(listener), nullptr);
        EXPECT_EQ(listener.sessions.count(ids[i]), 0u) << i;
        EXPECT_EQ(listener.sessions.count(ids[1]), 1u) << i;
    }
    ASSERT_NE(Create(listener), nullptr);
    EXPECT_EQ(listener.sessions.count(ids[1]), 0u);
    EXPECT_EQ(listener.sessions.count(added), 1u);
    for (int i = 0; i < 1000; ++i) {
        g_now = 300 + i;
        ASSERT_NE(Create(listener), nullptr);
        ASSERT_EQ(listener.sessions.size(), 16u);
    }
    EXPECT_EQ(listener.sessions.count(ids[0]), 1u);  // its working copy kept it all along
}

TEST(SessionBound, ASessionInUseIsKeptAndTheTableGrowsOnlyWhenAllAreHeld) {
    CHTTPListener listener;
    listener.SetClock(&TestClock);
    std::unique_lock<std::shared_mutex> guard(listener.sessionLock);
    const std::vector<std::string> ids = FillToBound(listener, 4);
    // The idlest is being served: its lock is held, so the next one goes instead.
    std::shared_ptr<CHTTPSessionParam> busy = listener.sessions.at(ids[0]);
    std::unique_lock<std::shared_mutex> serving(busy->lock);
    g_now = 200;
    ASSERT_NE(Create(listener), nullptr);
    EXPECT_EQ(listener.sessions.count(ids[0]), 1u);
    EXPECT_EQ(listener.sessions.count(ids[1]), 0u);
    serving.unlock();
    // Every session holding a working copy: none is dropped for room.
    for (auto& [key, session] : listener.sessions)
        session->workingDirectory = std::make_shared<CClassicUserProvider>();
    g_now = 300;
    ASSERT_NE(Create(listener), nullptr);
    EXPECT_EQ(listener.sessions.size(), 5u);
    for (int i : {0, 2, 3})
        EXPECT_EQ(listener.sessions.count(ids[i]), 1u) << i;
}

TEST_F(ListenerSettings, DefaultsWithoutSectionAndSavedAsTheHeaderOnly) {
    CHTTPListener listener;
    const std::string saved = RoundTrip(listener, "[General]\r\n");
    EXPECT_EQ(listener.AdminRequireHttpAuth, 0);
    EXPECT_EQ(listener.AdminRequireLocalConnection, 1);
    EXPECT_EQ(listener.admin_password, "");
    EXPECT_EQ(listener.redirectIfIGD, 1u);
    // The section header is written even though the loaded file had none, while values equal to
    // their defaults are left out.
    EXPECT_EQ(saved, "\xEF\xBB\xBF[General]\r\n[HTTPListener]\r\n");
}

TEST_F(ListenerSettings, ValuesReadAndWrittenBack) {
    CHTTPListener listener;
    // Each of the three values is the opposite of its default (0, 1 and 1). A value at its default
    // would not be written, and the saved text would then differ from this one.
    const std::string text =
        "[General]\r\n[HTTPListener]\r\nAdminRequireHttpAuth=1\r\nAdminRequireLocalConnection=0\r\nRedirectIfIGD=0\r\n";
    EXPECT_EQ(RoundTrip(listener, text), "\xEF\xBB\xBF" + text);
    EXPECT_EQ(listener.AdminRequireHttpAuth, 1);
    EXPECT_EQ(listener.AdminRequireLocalConnection, 0);
    EXPECT_EQ(listener.redirectIfIGD, 0u);
}

TEST_F(ListenerSettings, ClearPasswordIsSavedAsItsDigestAndKeptAfterwards) {
    CHTTPListener listener;
    const std::string saved =
        RoundTrip(listener, "[General]\r\n[HTTPListener]\r\nadmin_password= \"hunter2\"\r\nRedirectIfIGD=0\r\n");
    EXPECT_EQ(saved.find("hunter2"), std::string::npos) << saved;
    ASSERT_TRUE(IsAdminPasswordDigest(listener.admin_password)) << listener.admin_password;
    EXPECT_TRUE(AdminPasswordMatches(listener.admin_password, "hunter2"));
    EXPECT_NE(saved.find("admin_password= \"" + listener.admin_password + "\"\r\n"), std::string::npos) << saved;
    // A loaded digest is kept as it is, save after save.
    CHTTPListener again;
    // substr(3) drops the three bytes of the byte order mark, since Write adds its own. Equality
    // proves that the digest was not made anew: a second digest would have a fresh salt and so
    // another text.
    EXPECT_EQ(RoundTrip(again, saved.substr(3)), saved);
    EXPECT_EQ(Save(again), saved);
}

TEST_F(ListenerSettings, PasswordSetAtRunTimeIsDigestedAtSave) {
    CHTTPListener listener;
    listener.admin_password = "changed";
    const std::string saved = Save(listener);
    EXPECT_EQ(saved.find("changed"), std::string::npos);
    // Saving changes the listener as well as the file. Clear text does not match itself in
    // AdminPasswordMatches, so this can hold only if admin_password now contains the digest.
    EXPECT_TRUE(AdminPasswordMatches(listener.admin_password, "changed"));
}

TEST(NoUserRule, AdministrationFallsBackToLocalConnections) {
    struct Case {
        int users, httpAuth, local;
        int expectHttpAuth, expectLocal;
    };
    // With no user nobody could sign in, so the first row trades the sign-in for the
    // local-connection limit. The second row asks for no sign-in and stays as it is, open to
    // remote connections; the third has a user, and its settings are kept.
    const Case cases[] = {
        {0, 1, 0, 0, 1},
        {0, 0, 0, 0, 0},
        {1, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        CHTTPListener listener;
        listener.AdminRequireHttpAuth = c.httpAuth;
        listener.AdminRequireLocalConnection = c.local;
        listener.ApplyNoUserSafetyRule(c.users);
        EXPECT_EQ(listener.AdminRequireHttpAuth, c.expectHttpAuth);
        EXPECT_EQ(listener.AdminRequireLocalConnection, c.expectLocal);
    }
}

TEST(PagesTree, RootIsTheServerPagesFolderWithTheRootRights) {
    CHTTPListener listener;
    listener.SetProgramFolder("/opt/marlox");
    const VfsNode& root = *listener.PagesTree();
    EXPECT_EQ(root.realPath, "/opt/marlox/Server Pages");
    EXPECT_EQ(root.realPathMode, VFS_EXPLICIT);
    // Goes through the whole set of rights, so one that is added later must be denied here until
    // it is listed. Denied rights are explicit too, not merely unset.
    for (int r = 0; r < kNumRights; ++r) {
        const bool allowed = r == right::file_exists || r == right::file_read || r == right::file_show ||
                             r == right::directory_list || r == right::directory_access;
        EXPECT_EQ(root.rights[r].allowed, allowed) << RightName(r);
        EXPECT_EQ(root.rights[r].mode, VFS_EXPLICIT) << RightName(r);
    }
}

// A connection freed on one thread leaves its memory for the next connection, made on another
// (the allocator's own heaps would keep it for the thread that made it).
TEST(ConnectionMemory, AConnectionFreedOnOneThreadServesTheNextOneMadeOnAnother) {
    CHTTPListener listener;
    DravoHTTP* first = nullptr;
    std::thread([&] { first = new (std::nothrow) DravoHTTP(&listener); }).join();
    ASSERT_NE(first, nullptr);
    // Kept as a number because the pointer's value may no longer be used once the object is
    // deleted.
    const auto firstAddress = reinterpret_cast<uintptr_t>(first);
    // Connections freed by earlier tests may already be in the pool, so the counts below are
    // relative to this one.
    const size_t kept = DravoHTTP::pooled_objects();
    std::thread([&] { delete first; }).join();  // never attached: nothing can be pending
    EXPECT_EQ(DravoHTTP::pooled_objects(), kept + 1);
    DravoHTTP* second = nullptr;
    std::thread([&] { second = new DravoHTTP(&listener); }).join();
    // The same address is expected even when the pool held other objects before, so the one freed
    // last has to be handed out first.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second), firstAddress);
    EXPECT_EQ(DravoHTTP::pooled_objects(), kept);
    delete second;
}

}  // namespace
}  // namespace marlox
