// The fourteen operations, driven through whole requests and checked element by element.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stdsoap2.h"
#include "tests/admin/SoapFixture.h"

namespace marlox::test {
namespace {

using AdminOperationsTest = SoapFixture;

// Writes an integer element in the exact form the server's answers use, attribute included, so
// expected answers can be joined from pieces. Concatenating two calls also checks that the
// elements stand next to each other and in that order.
std::string IntElement(const std::string& name, int value) {
    return "<" + name + " xsi:type=\"xsd:int\">" + std::to_string(value) + "</" + name + ">";
}
// An empty string takes the self-closing form, because that is how the answers spell it. The value
// is inserted as it stands, so a caller that expects reserved characters passes them already
// escaped, as in "Ann &amp; Co".
std::string StringElement(const std::string& name, const std::string& value) {
    return value.empty() ? "<" + name + " xsi:type=\"xsd:string\"/>"
                         : "<" + name + " xsi:type=\"xsd:string\">" + value + "</" + name + ">";
}
// Includes the opening and closing response tags around the single result, so a response with a
// second element beside the result would not match.
std::string ResultResponse(const std::string& operation, int value) {
    return "<ns:" + operation + "Response>" + IntElement("result", value) + "</ns:" + operation + "Response>";
}
// A plain substring search: it proves that the piece is there, not that nothing else is. A test
// that must rule out extra elements passes text that runs up to the closing tag. The check is not
// fatal, so a test goes on and reports further differences.
void ExpectBodyHas(const Answer& answer, const std::string& text) {
    EXPECT_NE(answer.body.find(text), std::string::npos) << "missing " << text << "\nin " << answer.body;
}

// The request carries two ids. The outer one selects the user; the 99 inside the info element is a
// decoy, and the tests pass only if it is ignored. haspassword is sent as 1 even with an empty
// password, so it is the password text that decides whether a password is changed. Nothing is
// escaped here, which lets a caller pass character references in a name.
std::string ModifyUser(int userid, const std::string& displayname, int defaultuser, const std::string& username,
                       const std::string& password) {
    return "<ns:ModifyUser><userid>" + std::to_string(userid) +
           "</userid><info xsi:type=\"ns:userinfo\"><userid>99</userid><displayname>" + displayname +
           "</displayname><defaultuser>" + std::to_string(defaultuser) + "</defaultuser><username>" + username +
           "</username><haspassword>1</haspassword>"
           "<password>" +
           password + "</password></info></ns:ModifyUser>";
}

// The name "ignored" and the file type 0 are decoys: the mapping is stored under the path
// argument, and the listing reports type 1 for it. The rights come as finished markup from
// RightsArray, and inheritedRealPath is what ends up in the mapping's mode.
std::string AddMapping(int userid, const std::string& path, const std::string& realpath, const std::string& rights,
                       int inheritRights, int inheritedRealPath) {
    return "<ns:AddFileSystemModification><userid>" + std::to_string(userid) + "</userid><path>" + path +
           "</path><fileinfo xsi:type=\"ns:completefileinfo\"><name>ignored</name>"
           "<realpath>" +
           realpath + "</realpath><filetype>0</filetype>" + rights + "<inheritRights>" + std::to_string(inheritRights) +
           "</inheritRights><inheritedRealPath>" + std::to_string(inheritedRealPath) +
           "</inheritedRealPath></fileinfo>"
           "</ns:AddFileSystemModification>";
}

// The declared length stays 15 however many items are passed. Items left out read as 0, so an
// empty string stands for fifteen zeros and not for missing rights.
std::string RightsArray(const std::string& items) {
    return "<rights xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:int[15]\">" + items + "</rights>";
}

// The first user of an empty directory becomes the default user, with neither a user name nor a
// password; later users leave the default alone.
TEST_F(AdminOperationsTest, AddUserOnEmptyDirectoryMakesTheAnonymousDefaultUser) {
    const Answer first = Call("<ns:AddUser/>");
    ExpectOk(first);
    ExpectBodyHas(first, ResultResponse("AddUser", 1));
    FakeUser* user = admin.working.Find(1);
    ASSERT_NE(user, nullptr);
    // The name comes from the operation itself: a user made directly with CreateUser has an empty
    // display name, as the test with the unknown ids relies on.
    EXPECT_EQ(user->displayName, "New User");
    EXPECT_EQ(user->userName, "");
    EXPECT_FALSE(user->hasPassword);
    EXPECT_EQ(admin.working.defaultId, 1);

    const Answer second = Call("<ns:AddUser/>");
    ExpectOk(second);
    ExpectBodyHas(second, ResultResponse("AddUser", 2));
    EXPECT_EQ(admin.working.Find(2)->displayName, "New User");
    EXPECT_EQ(admin.working.defaultId, 1);
}

// The steps build on each other: whether an empty password is accepted depends on what the step
// before left stored, so they cannot be reordered freely.
TEST_F(AdminOperationsTest, ModifyUserSetsNamesPasswordAndDefaultUser) {
    admin.working.CreateUser();
    admin.working.CreateUser();
    // Set by hand, because CreateUser does not choose a default user. Starting from user 2 makes
    // it visible whether changing user 1 disturbs the default.
    admin.working.defaultId = 2;

    // A new password and not the default user: the other user stays the default.
    ExpectOk(Call(ModifyUser(1, "Ann", 0, "ann", "secret")));
    // This pointer is used until the end of the test, across several requests, so it counts on
    // ModifyUser changing the user in place rather than replacing it.
    FakeUser* ann = admin.working.Find(1);
    EXPECT_EQ(ann->displayName, "Ann");
    EXPECT_EQ(ann->userName, "ann");
    EXPECT_EQ(ann->password, "secret");
    EXPECT_EQ(admin.working.defaultId, 2);

    // An empty password leaves the password unchanged.
    ExpectOk(Call(ModifyUser(1, "Ann B", 0, "annb", "")));
    // The same request did change the user name, so the kept password is not the result of a
    // request that was ignored as a whole.
    EXPECT_EQ(ann->password, "secret");
    EXPECT_EQ(ann->userName, "annb");

    // defaultuser 1 with a password: default user without password or name.
    const Answer made = Call(ModifyUser(1, "Guest", 1, "guest", "pw"));
    ExpectOk(made);
    ExpectBodyHas(made, ResultResponse("ModifyUser", 0));
    // The default moves from user 2 to user 1 in one step. Of the values sent, the display name is
    // kept while "guest" and "pw" are dropped.
    EXPECT_EQ(admin.working.defaultId, 1);
    EXPECT_FALSE(ann->hasPassword);
    EXPECT_EQ(ann->userName, "");
    EXPECT_EQ(ann->displayName, "Guest");

    // defaultuser 0 for the default user: no default user left (a named user needs a name, and
    // a password: without one it is refused, and nothing changes).
    const Answer open = Call(ModifyUser(1, "Guest", 0, "guest", ""));
    // Becoming the default user removed the old password, so the empty password sent here has
    // nothing to fall back on. The earlier request with an empty password passed because "secret"
    // was still stored.
    ExpectFault(open);
    ExpectBodyHas(open, "a user with a user name needs a password");
    EXPECT_EQ(admin.working.defaultId, 1);
    EXPECT_EQ(ann->userName, "");
    ExpectOk(Call(ModifyUser(1, "Guest", 0, "guest", "pw")));
    // -1 stands for no default user. The role does not fall back to user 2, which held it at the
    // start.
    EXPECT_EQ(admin.working.defaultId, -1);
    EXPECT_EQ(ann->password, "pw");
}

// Deleting the default user resets the default to -1 instead of handing it to the remaining user
// 1.
TEST_F(AdminOperationsTest, DeleteUserClearsTheDefaultUser) {
    admin.working.CreateUser();
    admin.working.CreateUser();
    admin.working.defaultId = 2;
    const Answer answer = Call("<ns:DeleteUser><userid>2</userid></ns:DeleteUser>");
    ExpectOk(answer);
    ExpectBodyHas(answer, ResultResponse("DeleteUser", 0));
    EXPECT_EQ(admin.working.Find(2), nullptr);
    EXPECT_EQ(admin.working.defaultId, -1);
    EXPECT_NE(admin.working.Find(1), nullptr);
}

// Only user 1 exists, so each operation that takes a userid has to fail on 7 before it touches
// anything.
TEST_F(AdminOperationsTest, UnknownUserIdGetsFaultAndChangesNothing) {
    admin.working.CreateUser();
    const std::string requests[] = {
        "<ns:DeleteUser><userid>7</userid></ns:DeleteUser>",
        ModifyUser(7, "X", 1, "x", "x"),
        "<ns:GetCompleteFileListing><userid>7</userid><path>/</path></ns:GetCompleteFileListing>",
        AddMapping(7, "/a", "//srv", RightsArray(""), 1, 0),
        "<ns:RemoveSystemModification><userid>7</userid><path>/a</path>"
        "</ns:RemoveSystemModification>",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        ExpectFault(Call(request));
    }
    ASSERT_EQ(admin.working.GetUserCount(), 1);
    // An empty display name is what CreateUser left, so the "X" from the ModifyUser request did
    // not land on the wrong user. That request also asked for defaultuser 1, so setting the
    // default before looking the user up would show in the last check.
    EXPECT_EQ(admin.working.Find(1)->displayName, "");
    EXPECT_TRUE(admin.working.Find(1)->mappings.empty());
    EXPECT_EQ(admin.working.defaultId, -1);
}

// Three users are made and the first is deleted, so the answer must begin with id 2: ids are kept,
// not renumbered, after a deletion.
TEST_F(AdminOperationsTest, ListUsersInIdOrderWithoutPasswords) {
    for (int i = 0; i < 3; ++i) {
        admin.working.CreateUser();
    }
    admin.working.Find(1)->displayName = "First";
    admin.working.Find(2)->displayName = "Second";
    admin.working.Find(2)->userName = "bob";
    // User 2 really has a password, yet the expected answer below gives haspassword 0 and an empty
    // password. The list tells the client nothing about passwords, not even that one is set.
    admin.working.Find(2)->SetPassword("pw");
    admin.working.Find(3)->displayName = "Third";
    admin.working.defaultId = 3;
    admin.working.DeleteUser(1);

    const Answer answer = Call("<ns:ListUsers/>");
    ExpectOk(answer);
    // The expected text spans the whole response from its opening to its closing tag, so a
    // leftover entry for user 1, a different order or an additional element would all break the
    // match.
    const std::string expected =
        "<ns:ListUsersResponse><return xsi:type=\"ns:userlist\">"
        "<users xsi:type=\"ns:userinfo\">" +
        IntElement("userid", 2) + StringElement("displayname", "Second") + IntElement("defaultuser", 0) +
        StringElement("username", "bob") + IntElement("haspassword", 0) + StringElement("password", "") +
        "</users>"
        "<users xsi:type=\"ns:userinfo\">" +
        IntElement("userid", 3) + StringElement("displayname", "Third") + IntElement("defaultuser", 1) +
        StringElement("username", "") + IntElement("haspassword", 0) + StringElement("password", "") +
        "</users></return></ns:ListUsersResponse>";
    ExpectBodyHas(answer, expected);
}

// Sends a sparse array, checks what was stored, then reads it back through the listing, so both
// directions of the conversion are covered with one set of rights.
TEST_F(AdminOperationsTest, RightsRoundTripWithPositions) {
    admin.working.CreateUser();
    // Items at 0 and 1, then position 9 and the item after it (10); the rest count as 0.
    const std::string rights =
        RightsArray("<item>1</item><item>0</item><item SOAP-ENC:position=\"[9]\">7</item><item>1</item>");
    ExpectOk(Call(AddMapping(1, "/music", "//srv/music", rights, 0, 0)));
    const FakeMapping& mapping = admin.working.Find(1)->mappings.at("/music");
    EXPECT_EQ(mapping.realPath, "//srv/music");
    EXPECT_EQ(mapping.mode, 0);
    ASSERT_TRUE(mapping.rights.has_value());
    // Traced from the request: the first two items fill 0 and 1 with true and false, the
    // positioned item puts 7 at index 9, which counts as true, and the item after it continues at
    // index 10.
    const std::array<bool, kNumRights> expected = {true,  false, false, false, false, false,
                                                   false, false, false, true,  true};
    EXPECT_EQ(*mapping.rights, expected);

    const Answer listing =
        Call("<ns:GetCompleteFileListing><userid>1</userid><path>/</path></ns:GetCompleteFileListing>");
    ExpectOk(listing);
    std::string items;
    for (int i = 0; i < 15; ++i) {
        // The listing has 15 items even though the server keeps kNumRights of them, so the rest
        // are expected as 0. The bound is tested before expected is indexed, which keeps the loop
        // inside the array. The 7 that was sent comes back as 1, since a right is stored as a
        // bool.
        items += IntElement("item", i < kNumRights && expected[i] ? 1 : 0);
    }
    ExpectBodyHas(listing, "<ns:completefilelisting><listing xsi:type=\"ns:completefileinfo\">" +
                               StringElement("name", "/music") + StringElement("realpath", "//srv/music") +
                               IntElement("filetype", 1) + "<rights SOAP-ENC:arrayType=\"xsd:int[15]\">" + items +
                               "</rights>" + IntElement("inheritRights", 0) + IntElement("inheritedRealPath", 0) +
                               "</listing></ns:completefilelisting>");
}

// The optional followLinks element: absent (an older client) or 0 leaves the setting off, 1 turns
// it on; the listing names it only when it is on, so other answers keep their bytes.
TEST_F(AdminOperationsTest, FollowLinksIsOptionalAndListedOnlyWhenOn) {
    // Three mappings cover the three ways a request can treat the element: 1, 0 and absent. They
    // share one listing, in which just one entry may name it.
    admin.working.CreateUser();
    const std::string rights = RightsArray("");
    std::string follows = AddMapping(1, "/on", "//srv/on", rights, 1, 0);
    // Placed just before the closing tag, so it follows inheritedRealPath as it does in the
    // listing. If the tag were not found, insert would throw, so a change to AddMapping's text
    // cannot go unnoticed.
    follows.insert(follows.find("</fileinfo>"), "<followLinks>1</followLinks>");
    std::string off = AddMapping(1, "/off", "//srv/off", rights, 1, 0);
    off.insert(off.find("</fileinfo>"), "<followLinks>0</followLinks>");
    ExpectOk(Call(follows));
    ExpectOk(Call(off));
    ExpectOk(Call(AddMapping(1, "/old", "//srv/old", rights, 1, 0)));
    FakeUser& user = *admin.working.Find(1);
    EXPECT_TRUE(user.mappings.at("/on").followLinks);
    EXPECT_FALSE(user.mappings.at("/off").followLinks);
    EXPECT_FALSE(user.mappings.at("/old").followLinks);

    const Answer listing =
        Call("<ns:GetCompleteFileListing><userid>1</userid><path>/</path></ns:GetCompleteFileListing>");
    ExpectOk(listing);
    // The closing listing tag is part of the text, which fixes followLinks as the last element of
    // its entry.
    ExpectBodyHas(listing, IntElement("inheritedRealPath", 0) + IntElement("followLinks", 1) + "</listing>");
    const std::string body(listing.body);
    // The first and the last occurrence are the same one, so the element appears once although
    // three mappings are listed. The check above has already ruled out that it is missing
    // altogether.
    EXPECT_EQ(body.find("<followLinks"), body.rfind("<followLinks")) << body;
}

// deleteWithoutTrash travels the same way.
TEST_F(AdminOperationsTest, DeleteWithoutTrashIsOptionalAndListedOnlyWhenOn) {
    admin.working.CreateUser();
    const std::string rights = RightsArray("");
    std::string on = AddMapping(1, "/on", "//srv/on", rights, 1, 0);
    on.insert(on.find("</fileinfo>"), "<deleteWithoutTrash>1</deleteWithoutTrash>");
    ExpectOk(Call(on));
    ExpectOk(Call(AddMapping(1, "/old", "//srv/old", rights, 1, 0)));
    FakeUser& user = *admin.working.Find(1);
    EXPECT_TRUE(user.mappings.at("/on").deleteWithoutTrash);
    // Checks that the two optional flags are read from their own elements and do not switch each
    // other on.
    EXPECT_FALSE(user.mappings.at("/on").followLinks);
    EXPECT_FALSE(user.mappings.at("/old").deleteWithoutTrash);
    const Answer listing =
        Call("<ns:GetCompleteFileListing><userid>1</userid><path>/</path></ns:GetCompleteFileListing>");
    ExpectOk(listing);
    ExpectBodyHas(listing, IntElement("inheritedRealPath", 0) + IntElement("deleteWithoutTrash", 1) + "</listing>");
    const std::string body(listing.body);
    EXPECT_EQ(body.find("<deleteWithoutTrash"), body.rfind("<deleteWithoutTrash")) << body;
}

// With inheritRights 1 the items are not stored even when they are set: the mapping has no rights
// value at all, which is different from a value in which each right is false.
TEST_F(AdminOperationsTest, InheritRightsIgnoresTheItems) {
    admin.working.CreateUser();
    ExpectOk(Call(AddMapping(1, "/docs", "", RightsArray("<item>1</item><item>1</item>"), 1, 1)));
    const FakeMapping& mapping = admin.working.Find(1)->mappings.at("/docs");
    EXPECT_FALSE(mapping.rights.has_value());
    EXPECT_EQ(mapping.mode, 1);

    const Answer listing =
        Call("<ns:GetCompleteFileListing><userid>1</userid><path>/</path></ns:GetCompleteFileListing>");
    ExpectOk(listing);
    ExpectBodyHas(listing, IntElement("inheritRights", 1) + IntElement("inheritedRealPath", 1));
}

// The counterpart of the inheriting case: the array is just as empty of set items, but
// inheritRights is 0, so a rights value must exist and deny everything. Treating all zeros as
// "nothing given" would turn a denial into inheritance.
TEST_F(AdminOperationsTest, AllRightsItemsZeroDenyEveryRightExplicitly) {
    admin.working.CreateUser();
    ExpectOk(Call(AddMapping(1, "/x", "//srv", RightsArray(""), 0, 0)));
    const FakeMapping& mapping = admin.working.Find(1)->mappings.at("/x");
    ASSERT_TRUE(mapping.rights.has_value());
    for (const bool allowed : *mapping.rights) {
        EXPECT_FALSE(allowed);
    }
}

// An item position outside 0..14 is refused by the library. (Items after the fifteenth,
// without positions, are skipped by the library in its tolerant mode.)
TEST_F(AdminOperationsTest, RightsPositionOutsideTheArrayGetsFault) {
    admin.working.CreateUser();
    // 15 is the first index past the end and -1 the first before the start. The last case begins
    // with a valid item, to show that an array that is partly good is refused as a whole.
    const std::string cases[] = {
        RightsArray("<item SOAP-ENC:position=\"[15]\">1</item>"),
        RightsArray("<item SOAP-ENC:position=\"[-1]\">1</item>"),
        RightsArray("<item>1</item><item SOAP-ENC:position=\"[99]\">1</item>"),
    };
    for (const std::string& rights : cases) {
        SCOPED_TRACE(rights);
        ExpectFault(Call(AddMapping(1, "/x", "//srv", rights, 0, 0)));
    }
    // User 1 exists and the rest of each request is valid, so a stored mapping here would mean the
    // operation ran in spite of the bad position.
    EXPECT_TRUE(admin.working.Find(1)->mappings.empty());
}

// An empty path element is a value and is passed on as the empty string; it is not turned into
// "/". Leaving the element out is a different case, which gets a fault.
TEST_F(AdminOperationsTest, CompleteListingOfEmptyPathIsTheRootEntry) {
    admin.working.CreateUser();
    const Answer answer =
        Call("<ns:GetCompleteFileListing><userid>1</userid><path></path></ns:GetCompleteFileListing>");
    ExpectOk(answer);
    EXPECT_EQ(admin.working.Find(1)->listedPaths, std::vector<std::string>{""});
    ExpectBodyHas(answer, "<listing xsi:type=\"ns:completefileinfo\">" + StringElement("name", "") +
                              StringElement("realpath", "/srv/root"));
}

TEST_F(AdminOperationsTest, RemoveSystemModification) {
    admin.working.CreateUser();
    // The mapping is put in place directly, so this test does not depend on
    // AddFileSystemModification working.
    admin.working.Find(1)->mappings["/a"] = FakeMapping{"/srv", 0, std::nullopt};
    const Answer answer = Call(
        "<ns:RemoveSystemModification><userid>1</userid><path>/a</path>"
        "</ns:RemoveSystemModification>");
    ExpectOk(answer);
    ExpectBodyHas(answer, ResultResponse("RemoveSystemModification", 0));
    EXPECT_TRUE(admin.working.Find(1)->mappings.empty());
}

// A value the operation reads is missing: a client fault, before anything is read or changed.
TEST_F(AdminOperationsTest, MissingValuesGetFaultsBeforeAnythingHappens) {
    admin.working.CreateUser();
    // Somebody has to be signed in: without a user, GetFileListing would be a fault for that
    // reason, and the missing path would not be tested. The id 5 keeps this user apart from user 1
    // in the working copy.
    FakeUser live(5);
    admin.current = &live;
    const std::string requests[] = {
        "<ns:ModifyUser><userid>1</userid></ns:ModifyUser>",
        "<ns:ModifyUser><userid>1</userid><info xsi:nil=\"true\"/></ns:ModifyUser>",
        "<ns:GetFileListing/>",
        "<ns:GetCompleteFileListing><userid>1</userid></ns:GetCompleteFileListing>",
        "<ns:GetSystemFileListing/>",
        "<ns:AddFileSystemModification><userid>1</userid><path>/a</path>"
        "</ns:AddFileSystemModification>",
        "<ns:AddFileSystemModification><userid>1</userid><fileinfo><realpath>/x</realpath>"
        "</fileinfo></ns:AddFileSystemModification>",
        "<ns:RemoveSystemModification><userid>1</userid></ns:RemoveSystemModification>",
        "<ns:SetServerSettings/>",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        // The count is taken again for each request, so a failure points to the operation that
        // called into the server before it checked its values. A nil info element has to count as
        // missing, just like an absent one.
        const int before = admin.calls;
        ExpectFault(Call(request));
        EXPECT_EQ(admin.calls, before);
    }
    EXPECT_TRUE(admin.working.Find(1)->mappings.empty());
    EXPECT_TRUE(live.listedPaths.empty());
}

// Every operation reserved to the administrator is refused before it reads or changes
// anything: the 401 is sent by the check, the exchange sends nothing and stops with 1000.
TEST_F(AdminOperationsTest, RefusedAdministratorOperationsSendNothing) {
    admin.working.CreateUser();
    // The requests carry usable arguments, and user 1 exists, so the refusal is what stops them
    // and not a missing value or an unknown id.
    const std::string requests[] = {
        "<ns:AddUser/>",
        "<ns:DeleteUser><userid>1</userid></ns:DeleteUser>",
        ModifyUser(1, "X", 1, "x", "x"),
        "<ns:ListServerAddresses/>",
        "<ns:ListUsers/>",
        "<ns:GetCompleteFileListing><userid>1</userid><path>/</path></ns:GetCompleteFileListing>",
        "<ns:GetSystemFileListing><path>/</path></ns:GetSystemFileListing>",
        AddMapping(1, "/a", "//srv", RightsArray(""), 0, 0),
        "<ns:RemoveSystemModification><userid>1</userid><path>/a</path>"
        "</ns:RemoveSystemModification>",
        "<ns:GetServerSettings/>",
        "<ns:SetServerSettings><settings><adminPassword>x</adminPassword><adminPort>1</adminPort>"
        "</settings></ns:SetServerSettings>",
        "<ns:RedirectCurrentPort/>",
        "<ns:SaveSettings/>",
        "<ns:GetHttpsSettings/>",
        "<ns:SetHttpsSettings><redirectToHttps>1</redirectToHttps></ns:SetHttpsSettings>",
    };
    admin.deny = true;
    int refused = 0;
    for (const std::string& request : requests) {
        SCOPED_TRACE(request);
        const Answer answer = Call(request);
        EXPECT_EQ(answer.result, SoapEngine::kStop);
        EXPECT_TRUE(answer.raw.empty()) << answer.raw;
        // The count must rise by exactly one per request: an operation that skipped the check
        // would leave it behind, and one that checked twice would send a second 401.
        EXPECT_EQ(admin.unauthorizedSent, ++refused);
    }
    // The sum over all requests: nothing was called, and the user and the password are as they
    // were before the loop.
    EXPECT_EQ(admin.calls, 0);
    EXPECT_EQ(admin.working.GetUserCount(), 1);
    EXPECT_EQ(admin.working.Find(1)->displayName, "");
    EXPECT_EQ(admin.settings.adminPassword, "");
}

// The listing is taken from the signed-in user and not from the working copy. Setting deny and
// then expecting zero access checks shows that the administrator check is not even asked.
TEST_F(AdminOperationsTest, GetFileListingServesTheSignedInUserWithoutAdministratorCheck) {
    FakeUser live(4);
    live.mappings["/music"] = FakeMapping{"/srv/music", 0, std::nullopt};
    admin.current = &live;
    admin.deny = true;
    const Answer answer = Call("<ns:GetFileListing><path>/</path></ns:GetFileListing>");
    ExpectOk(answer);
    EXPECT_EQ(admin.accessChecks, 0);
    EXPECT_EQ(live.listedPaths, std::vector<std::string>{"/"});
    ExpectBodyHas(answer, "<ns:filelisting><listing xsi:type=\"ns:fileinfo\">" + StringElement("name", "/music") +
                              IntElement("filetype", 1) + "</listing></ns:filelisting>");

    // With nobody signed in there is no user whose folders could be listed, so the same request
    // turns into a fault.
    admin.current = nullptr;
    ExpectFault(Call("<ns:GetFileListing><path>/</path></ns:GetFileListing>"));
}

// Sizes and dates are sent as xsd:long; a value such as 5000000000 does not fit the 32-bit int
// that IntElement takes.
std::string LongElement(const std::string& name, long long value) {
    return "<" + name + " xsi:type=\"xsd:long\">" + std::to_string(value) + "</" + name + ">";
}

// The second file carries the large values: 5000000000 is above 4294967296, the count of 32-bit
// values, and 4102444800 is above 2147483647, the largest signed 32-bit time. The ampersand in the
// display name and the angle brackets in the file name check the escaping.
TEST_F(AdminOperationsTest, GetFolderAnswersEntriesWithSizeDateRightsAndTheSignedInUser) {
    FakeUser live(4);
    live.userName = "ann";
    live.displayName = "Ann & Co";
    // Sizes beyond 32 bits and dates beyond 2038 must come through whole.
    live.files = {ListingEntry("Photos", 1, 0, 1700000000),
                  ListingEntry("film <1>.mkv", 0, 5000000000ULL, 4102444800LL)};
    // Two abilities are set and two are left off, so the expected text below has ones as well as
    // zeros.
    live.folderAbilities.read = true;
    live.folderAbilities.write = true;
    admin.current = &live;
    admin.guestExists = true;
    // Browsing needs no administrator.
    admin.deny = true;
    const Answer answer = Call("<ns:GetFolder><path>/Family</path></ns:GetFolder>");
    ExpectOk(answer);
    EXPECT_EQ(admin.accessChecks, 0);
    EXPECT_EQ(live.listedPaths, std::vector<std::string>{"/Family"});
    ExpectBodyHas(answer, IntElement("found", 1) + StringElement("username", "ann") +
                              StringElement("displayname", "Ann &amp; Co") + IntElement("guestExists", 1) +
                              IntElement("canRead", 1) + IntElement("canWrite", 1) + IntElement("canCreateFolder", 0) +
                              IntElement("canDelete", 0));
    // Each entry is matched as one piece, from its opening to its closing tag, so the name, type,
    // size and date have to belong to the same file.
    ExpectBodyHas(answer, "<entries xsi:type=\"ns:folderentry\">" + StringElement("name", "Photos") +
                              IntElement("filetype", 1) + LongElement("size", 0) + LongElement("mtime", 1700000000) +
                              "</entries>");
    ExpectBodyHas(answer, "<entries xsi:type=\"ns:folderentry\">" + StringElement("name", "film &lt;1&gt;.mkv") +
                              IntElement("filetype", 0) + LongElement("size", 5000000000LL) +
                              LongElement("mtime", 4102444800LL) + "</entries>");
}

TEST_F(AdminOperationsTest, GetFolderReportsEachAbilityInItsOwnElement) {
    FakeUser live(4);
    admin.current = &live;
    // Pairs each ability with the element that reports it, by pointer to member, so one loop can
    // set any of them and compare it with the others.
    const struct {
        bool marlox::AdminFolderAbilities::*ability;
        const char* element;
    } cases[] = {
        {&marlox::AdminFolderAbilities::read, "canRead"},
        {&marlox::AdminFolderAbilities::write, "canWrite"},
        {&marlox::AdminFolderAbilities::createFolder, "canCreateFolder"},
        {&marlox::AdminFolderAbilities::deleteFiles, "canDelete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        // Starts from a fresh value in each round. Without the reset the abilities of earlier
        // rounds would stay on, and the zeros expected below would fail.
        live.folderAbilities = marlox::AdminFolderAbilities();
        live.folderAbilities.*c.ability = true;
        const Answer answer = Call("<ns:GetFolder><path>/</path></ns:GetFolder>");
        ExpectOk(answer);
        // All four elements are checked in each round, not just the one that was switched on, so
        // two swapped elements cannot pass.
        for (const auto& other : cases) {
            ExpectBodyHas(answer, IntElement(other.element, other.ability == c.ability ? 1 : 0));
        }
    }
}

// A path that cannot be listed is an ordinary answer with found 0, not a fault, so that the client
// still learns who is signed in.
TEST_F(AdminOperationsTest, GetFolderOfAPathThatCannotBeListedIsFoundZeroWithTheUserStillNamed) {
    FakeUser guest(2);
    guest.displayName = "Guest";
    guest.pathsThatFail.insert("/nowhere");
    // Set on purpose although the path fails: the answer must still say canWrite 0, because
    // abilities are not reported for a folder that was not found.
    guest.folderAbilities.write = true;
    admin.current = &guest;
    admin.guestExists = true;
    const Answer answer = Call("<ns:GetFolder><path>/nowhere</path></ns:GetFolder>");
    ExpectOk(answer);
    ExpectBodyHas(answer, IntElement("found", 0) + StringElement("username", "") +
                              StringElement("displayname", "Guest") + IntElement("guestExists", 1) +
                              IntElement("canRead", 0) + IntElement("canWrite", 0));
    EXPECT_EQ(answer.body.find("<entries"), std::string::npos) << answer.body;
}

// Answers are stored whole before they are sent (one serialisation, where counting first takes
// two): a listing of many send buffers comes out complete behind its Content-Length, and the
// engine's output mode is unchanged for the next answer, which is byte for byte the answer it
// gave before, also after a listing whose sending failed.
TEST_F(AdminOperationsTest, ALargeListingIsSentWholeAndTheNextAnswerIsUnchanged) {
    FakeUser live(4);
    live.pathsThatFail.insert("/nowhere");
    live.folderAbilities.read = true;
    admin.current = &live;
    const std::string missing = "<ns:GetFolder><path>/nowhere</path></ns:GetFolder>";
    // This answer is the reference for the byte comparisons below. It asks for the path that
    // fails, so filling live.files later does not change what it should contain.
    const Answer before = Call(missing);
    ExpectOk(before);
    // The engine's context is kept from one call to the next, so a mode or callback left changed
    // by one answer would affect the following ones. Both are remembered here and compared after a
    // complete listing and after a broken one.
    const soap_mode output = engine.context()->omode;
    const auto response = engine.context()->fresponse;

    std::string entries;
    // Builds the files and the expected text side by side. Shifting by 33 puts each size from the
    // second file on beyond 32 bits: file 1 has 8589934592 bytes. The name is given raw to the
    // server and escaped in the expectation.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "file " + std::to_string(i) + " & co.txt";
        live.files.push_back(ListingEntry(name, i % 2, static_cast<std::uint64_t>(i) << 33, 1700000000 + i));
        entries += "<entries xsi:type=\"ns:folderentry\">" +
                   StringElement("name", "file " + std::to_string(i) + " &amp; co.txt") +
                   IntElement("filetype", i % 2) + LongElement("size", static_cast<std::int64_t>(i) << 33) +
                   LongElement("mtime", 1700000000 + i) + "</entries>";
    }
    const std::string big = "<ns:GetFolder><path>/big</path></ns:GetFolder>";
    const Answer listing = Call(big);
    ExpectOk(listing);
    // Makes sure the case is worth testing: a listing that fitted into a few send buffers would
    // not show whether a long answer arrives complete.
    ASSERT_GT(listing.body.size(), 8u * SOAP_BUFLEN);
    const std::size_t first = listing.body.find("<entries");
    ASSERT_NE(first, std::string::npos);
    // The comparison starts at the first entry and runs to the last byte of the envelope, so a
    // lost, repeated or cut-off entry fails, and so does anything after the end.
    const std::string tail = listing.body.substr(first);
    const std::string want = entries + "</ns:folder></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    // Needed just for the message. It finds the first difference so that a failure prints at most
    // 80 characters from there instead of the whole listing. The overload with both end iterators
    // stops at the shorter text, so unequal lengths are no problem.
    const auto differ = std::mismatch(tail.begin(), tail.end(), want.begin(), want.end());
    EXPECT_TRUE(tail == want) << tail.size() << " " << want.size() << " at " << (differ.first - tail.begin()) << ": "
                              << std::string(differ.first,
                                             differ.first + std::min<long>(80, tail.end() - differ.first));
    EXPECT_EQ(engine.context()->omode, output);
    EXPECT_EQ(engine.context()->fresponse, response);
    // Compares the raw answer and not the body alone, so a change in the HTTP headers counts as a
    // difference too.
    EXPECT_EQ(Call(missing).raw, before.raw);

    StringSink failing;
    // The sink gives out partway through the same large listing. This takes the path on which the
    // engine leaves the answer early and still has to put its output mode and callback back.
    failing.failAfter = 2;
    // It is enough that the result is not 0; which error a failed sending returns is left open.
    EXPECT_NE(CallRaw(HttpRequest(Envelope(big), "POST / HTTP/1.1", ""), &failing).result, 0);
    EXPECT_EQ(engine.context()->omode, output);
    EXPECT_EQ(engine.context()->fresponse, response);
    EXPECT_EQ(Call(missing).raw, before.raw);
}

// A SOAP 1.2 request gets a SOAP 1.2 answer: the library's envelope and the encoding style on
// the folder element, the entries as in SOAP 1.1.
TEST_F(AdminOperationsTest, GetFolderAnswersASoap12RequestInSoap12) {
    FakeUser live(4);
    live.files = {ListingEntry("a & b.txt", 0, 12, 1700000000)};
    admin.current = &live;
    // The envelope is written out by hand to carry the SOAP 1.2 namespace. Its prefix is env while
    // the answer uses SOAP-ENV, which shows that the version follows from the namespace and not
    // from the prefix.
    const Answer answer = CallRaw(
        HttpRequest("<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ns=\"/mxserver.wsdl\">"
                    "<env:Body><ns:GetFolder><path>/x</path></ns:GetFolder></env:Body></env:Envelope>"));
    ExpectOk(answer);
    // Calling rfind with position 0 tests for a prefix, so the header may carry further parameters
    // after the charset.
    EXPECT_EQ(Header(answer, "Content-Type").rfind("application/soap+xml; charset=utf-8", 0), 0u);
    ExpectBodyHas(answer, "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"");
    ExpectBodyHas(answer,
                  "<SOAP-ENV:Body><ns:folder SOAP-ENV:encodingStyle=\"http://www.w3.org/2003/05/soap-encoding\">" +
                      IntElement("found", 1));
    // The text runs to the end of the envelope, so this single file must be the last thing in the
    // answer.
    ExpectBodyHas(answer, "<entries xsi:type=\"ns:folderentry\">" + StringElement("name", "a &amp; b.txt") +
                              IntElement("filetype", 0) + LongElement("size", 12) + LongElement("mtime", 1700000000) +
                              "</entries></ns:folder></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

// A listing for nobody is a fault whose detail says why: no account at all on the server, or
// one to sign in to. The pages say "no account" only on the first.
TEST_F(AdminOperationsTest, ListingWithoutUserIsAFaultThatSaysWhetherAnyAccountExists) {
    admin.current = nullptr;
    const struct {
        bool anyUser;
        const char* detail;
    } cases[] = {{false, "no-account"}, {true, "sign-in"}};
    for (const auto& c : cases) {
        admin.anyUser = c.anyUser;
        for (const char* request :
             {"<ns:GetFolder><path>/</path></ns:GetFolder>", "<ns:GetFileListing><path>/</path></ns:GetFileListing>"}) {
            SCOPED_TRACE(std::string(request) + (c.anyUser ? " with users" : " without users"));
            const Answer answer = Call(request);
            ExpectFault(answer);
            // Matches from the end of the opening tag to the closing one, so the word must be the
            // complete text of the detail, whatever attributes the opening tag has.
            ExpectBodyHas(answer, std::string(">") + c.detail + "</detail>");
        }
    }
}

TEST_F(AdminOperationsTest, GetFolderWithoutPathIsAFault) {
    // A user is signed in so that the missing path is the one thing wrong with the request.
    FakeUser live(4);
    admin.current = &live;
    ExpectFault(Call("<ns:GetFolder/>"));
    EXPECT_TRUE(live.listedPaths.empty());
}

TEST_F(AdminOperationsTest, UserAdminRightIsReadAndChangedInTheWorkingCopy) {
    admin.working.CreateUser();
    // The pointer is kept over the requests, so it shows directly whether SetUserAdmin changed the
    // user in the working copy, beside what GetUserAdmin answers.
    FakeUser* user = admin.working.Find(1);
    ExpectBodyHas(Call("<ns:GetUserAdmin><userid>1</userid></ns:GetUserAdmin>"), ResultResponse("GetUserAdmin", 0));
    ExpectOk(Call("<ns:SetUserAdmin><userid>1</userid><admin>1</admin></ns:SetUserAdmin>"));
    EXPECT_TRUE(user->administrator);
    ExpectBodyHas(Call("<ns:GetUserAdmin><userid>1</userid></ns:GetUserAdmin>"), ResultResponse("GetUserAdmin", 1));
    ExpectOk(Call("<ns:SetUserAdmin><userid>1</userid><admin>0</admin></ns:SetUserAdmin>"));
    EXPECT_FALSE(user->administrator);
    ExpectFault(Call("<ns:GetUserAdmin><userid>9</userid></ns:GetUserAdmin>"));
    ExpectFault(Call("<ns:SetUserAdmin><userid>9</userid><admin>1</admin></ns:SetUserAdmin>"));

    // From here on the administrator check refuses. The last accepted request had set the right to
    // 0, so a refused request that asks for 1 must leave it false.
    admin.deny = true;
    EXPECT_EQ(Call("<ns:SetUserAdmin><userid>1</userid><admin>1</admin></ns:SetUserAdmin>").result, SoapEngine::kStop);
    EXPECT_EQ(Call("<ns:GetUserAdmin><userid>1</userid></ns:GetUserAdmin>").result, SoapEngine::kStop);
    EXPECT_FALSE(user->administrator);
}

TEST_F(AdminOperationsTest, SystemListingDropsTheFirstCharacter) {
    AdminListingEntry home;
    home.name = "home";
    home.fileType = 1;
    admin.systemEntries = {home};
    const struct {
        const char* sent;
        // The first character is dropped whatever it is, so "x/srv" becomes "/srv" just as
        // "//home/ann" becomes "/home/ann". "/" leaves an empty path, and an empty path has
        // nothing to drop and stays empty.
        const char* host;
    } cases[] = {{"//home/ann", "/home/ann"}, {"/", ""}, {"", ""}, {"x/srv", "/srv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        const Answer answer =
            Call(std::string("<ns:GetSystemFileListing><path>") + c.sent + "</path></ns:GetSystemFileListing>");
        ExpectOk(answer);
        EXPECT_EQ(admin.systemPaths.back(), c.host);
        ExpectBodyHas(answer, "<ns:filelisting><listing xsi:type=\"ns:fileinfo\">" + StringElement("name", "home") +
                                  IntElement("filetype", 1) + "</listing></ns:filelisting>");
    }
}

TEST_F(AdminOperationsTest, ListServerAddresses) {
    admin.localAddresses = {0xC0A8010A, 0x7F000001};  // 192.168.1.10, 127.0.0.1
    // The highest byte is the first number of an address, so 0x0A000005 is 10.0.0.5. It comes
    // before the local addresses, which keep their order. Port 80 leaves the number out but keeps
    // the colon.
    const struct {
        int port;
        std::optional<std::uint32_t> internet;
        std::vector<std::string> expected;
    } cases[] = {
        {3334, 0x0A000005, {"http://10.0.0.5:3334/", "http://192.168.1.10:3334/", "http://127.0.0.1:3334/"}},
        {80, 0x0A000005, {"http://10.0.0.5:/", "http://192.168.1.10:/", "http://127.0.0.1:/"}},
        // Without a route to the internet only the local addresses are listed.
        {3334, std::nullopt, {"http://192.168.1.10:3334/", "http://127.0.0.1:3334/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        admin.port = c.port;
        admin.internetAddress = c.internet;
        const Answer answer = Call("<ns:ListServerAddresses/>");
        ExpectOk(answer);
        // Built with its opening and closing tags, so an address too many, such as one for the
        // missing internet route, would break the match.
        std::string expected = "<ns:serveraddresses>";
        for (const std::string& address : c.expected) {
            expected += StringElement("addresses", address);
        }
        ExpectBodyHas(answer, expected + "</ns:serveraddresses>");
    }
}

TEST_F(AdminOperationsTest, GetServerSettings) {
    admin.port = 4000;
    admin.portRedirected = 1;
    // The stored password must not come back: the answer is expected to carry an empty
    // adminPassword, while the two switches, 1 and 0, are passed through in this order.
    admin.settings = AdminSettings{"hidden", 1, 0};
    admin.internetAddress = 0x0A000005;
    // The answer reduces the status to a yes or no: 2 is reported as 1 here, and 0 as 0 further
    // down.
    admin.igdStatus = 2;
    Answer answer = Call("<ns:GetServerSettings/>");
    ExpectOk(answer);
    ExpectBodyHas(answer, "<ns:serversettings>" + StringElement("adminPassword", "") +
                              IntElement("connectedToInternet", 1) + IntElement("isIGDPresent", 1) +
                              IntElement("portRedirected", 1) + IntElement("adminPort", 4000) +
                              IntElement("adminRequireHttpAuth", 1) + IntElement("adminRequireLocalConnection", 0) +
                              "</ns:serversettings>");

    // The optional does hold a value here, so testing whether it is set is not enough; the address
    // 0 has to count as not connected too.
    admin.internetAddress = 0;  // 0.0.0.0 is no connection
    admin.igdStatus = 0;
    answer = Call("<ns:GetServerSettings/>");
    ExpectOk(answer);
    ExpectBodyHas(answer, IntElement("connectedToInternet", 0) + IntElement("isIGDPresent", 0));
}

// The three state values are sent as fixed ones, to resemble a client that returns the whole
// structure it was given. The tests vary the password, the port and the two access switches.
std::string SetSettings(const std::string& password, int port, int httpAuth, int local) {
    return "<ns:SetServerSettings><settings xsi:type=\"ns:serversettings\"><adminPassword>" + password +
           "</adminPassword><connectedToInternet>1</connectedToInternet>"
           "<isIGDPresent>1</isIGDPresent><portRedirected>1</portRedirected><adminPort>" +
           std::to_string(port) + "</adminPort><adminRequireHttpAuth>" + std::to_string(httpAuth) +
           "</adminRequireHttpAuth><adminRequireLocalConnection>" + std::to_string(local) +
           "</adminRequireLocalConnection></settings></ns:SetServerSettings>";
}

// Sending the port already in use changes the settings without restarting the listener; a
// different port causes one restart.
TEST_F(AdminOperationsTest, SetServerSettingsChangesSettingsAndPort) {
    Answer answer = Call(SetSettings("pw", 3334, 1, 0));
    ExpectOk(answer);
    ExpectBodyHas(answer, ResultResponse("SetServerSettings", 0));
    EXPECT_EQ(admin.settings.adminPassword, "pw");
    EXPECT_EQ(admin.settings.adminRequireHttpAuth, 1);
    EXPECT_EQ(admin.settings.adminRequireLocalConnection, 0);
    EXPECT_TRUE(admin.restarts.empty());

    ExpectOk(Call(SetSettings("", 4444, 0, 1)));
    // An empty password clears the stored one here, unlike in ModifyUser, where it means "leave
    // unchanged".
    EXPECT_EQ(admin.settings.adminPassword, "");
    EXPECT_EQ(admin.restarts, std::vector<int>{4444});
    EXPECT_EQ(admin.port, 4444);

    // A busy port: the listener goes back to its old port, and the answer is still 0.
    admin.busyPorts[5555] = true;
    answer = Call(SetSettings("", 5555, 0, 1));
    ExpectOk(answer);
    ExpectBodyHas(answer, ResultResponse("SetServerSettings", 0));
    // The record shows the order: 4444 from the step before, then the attempt on the busy 5555,
    // then the return to 4444.
    EXPECT_EQ(admin.restarts, (std::vector<int>{4444, 5555, 4444}));
    EXPECT_EQ(admin.port, 4444);
}

// Not only from this computer and without a password: refused with the reason, nothing changed.
TEST_F(AdminOperationsTest, SetServerSettingsRefusesAdministrationOpenToTheNetwork) {
    ExpectOk(Call(SetSettings("pw", 3334, 0, 1)));
    // A password is sent, but with both switches at 0 it would not be asked for, so having one is
    // not enough. The new port and the new password are there to show that neither is taken over
    // when the request is refused.
    const Answer answer = Call(SetSettings("other", 4444, 0, 0));
    ExpectFault(answer);
    ExpectBodyHas(answer, "administration from other computers needs a password");
    EXPECT_EQ(admin.settings.adminPassword, "pw");
    EXPECT_EQ(admin.settings.adminRequireLocalConnection, 1);
    EXPECT_TRUE(admin.restarts.empty());
    // The two other ways of opening it are taken.
    ExpectOk(Call(SetSettings("", 3334, 1, 0)));
    EXPECT_EQ(admin.settings.adminRequireLocalConnection, 0);
    ExpectOk(Call(SetSettings("", 3334, 1, 1)));
}

TEST_F(AdminOperationsTest, RedirectCurrentPortAlwaysTurnsRedirectionOn) {
    for (const int outcome : {1, 0}) {
        // Switched off before each round; otherwise the second round, whose redirection reports 0,
        // would pass on what the first one left behind.
        admin.redirectIfIGD = false;
        admin.redirectResult = outcome;
        const Answer answer = Call("<ns:RedirectCurrentPort/>");
        ExpectOk(answer);
        // The outcome is handed on as the result, and the setting is turned on even when that
        // outcome is 0.
        ExpectBodyHas(answer, ResultResponse("RedirectCurrentPort", outcome));
        EXPECT_TRUE(admin.redirectIfIGD);
    }
}

TEST_F(AdminOperationsTest, HttpsSettingsReadAndChangeTheRedirect) {
    // A fingerprint has to be present, because without one the settings cannot be read at all and
    // the answer is a fault.
    admin.httpsFingerprint = "AB:CD:01";
    for (const bool redirect : {false, true}) {
        SCOPED_TRACE(redirect);
        admin.redirectToHttps = redirect;
        const Answer answer = Call("<ns:GetHttpsSettings/>");
        ExpectOk(answer);
        ExpectBodyHas(answer, "<fingerprint xsi:type=\"xsd:string\">AB:CD:01</fingerprint>");
        ExpectBodyHas(answer, std::string("<redirectToHttps xsi:type=\"xsd:int\">") + (redirect ? "1" : "0") +
                                  "</redirectToHttps>");
    }
    for (const int value : {1, 0, 7}) {
        SCOPED_TRACE(value);
        // Starts from the opposite of the expected state, so each request has to make a change to
        // pass. Any value but 0 turns the redirect on, which is why 7 is tried.
        admin.redirectToHttps = value == 0;
        const Answer answer = Call("<ns:SetHttpsSettings><redirectToHttps>" + std::to_string(value) +
                                   "</redirectToHttps></ns:SetHttpsSettings>");
        ExpectOk(answer);
        ExpectBodyHas(answer, ResultResponse("SetHttpsSettings", 0));
        EXPECT_EQ(admin.redirectToHttps, value != 0);
    }
}

TEST_F(AdminOperationsTest, GetHttpsSettingsIsAFaultWithoutHttps) {
    admin.httpsFingerprint.clear();
    const Answer answer = Call("<ns:GetHttpsSettings/>");
    // The code is named because this fault lies with the server's state and not with anything
    // wrong in the request.
    ExpectFault(answer, "SOAP-ENV:Server");
    EXPECT_NE(answer.body.find("HTTPS is not offered"), std::string::npos) << answer.body;
}

TEST_F(AdminOperationsTest, SaveSettingsCommitsThenWrites) {
    // Two rounds show that each request commits and writes again, and that nothing is skipped
    // because it was done before.
    for (int i = 1; i <= 2; ++i) {
        const Answer answer = Call("<ns:SaveSettings/>");
        ExpectOk(answer);
        ExpectBodyHas(answer, ResultResponse("SaveSettings", 0));
        EXPECT_EQ(admin.commits, i);
        EXPECT_EQ(admin.saves, i);
    }
    // The two counters cannot tell which step came first; this record can. In both rounds the
    // commit has to come before the save.
    EXPECT_EQ(admin.order, "commit;save;commit;save;");
}

// A port outside 1..65535 and a password too long for config.ini are refused before anything
// changes: no setting, no restart of the listener.
TEST_F(AdminOperationsTest, SetServerSettingsRefusesValuesThatCannotBeUsedOrSaved) {
    admin.settings.adminPassword = "before";
    const int port = admin.port;
    // 69536 is 65536 + 4000, so a port cut down to 16 bits would pass as 4000; 65536 would become
    // 0. The last case has a usable port, so its fault must come from the password of 9000
    // characters.
    const std::string requests[] = {
        SetSettings("pw", -1, 1, 0),
        SetSettings("pw", 0, 1, 0),
        SetSettings("pw", 65536, 1, 0),
        SetSettings("pw", 69536, 1, 0),
        SetSettings(std::string(9000, 'p'), 4444, 1, 0),
    };
    for (const std::string& request : requests) {
        // Shortened, because one of the requests contains the very long password.
        SCOPED_TRACE(request.substr(0, 300));
        ExpectFault(Call(request));
    }
    EXPECT_EQ(admin.settings.adminPassword, "before");
    EXPECT_TRUE(admin.restarts.empty());
    EXPECT_EQ(admin.port, port);
    // The bounds themselves are ports.
    ExpectOk(Call(SetSettings("pw", 65535, 0, 1)));
    ExpectOk(Call(SetSettings("pw", 1, 0, 1)));
    // Both bounds restart the listener, so these ports were really applied and not just accepted.
    EXPECT_EQ(admin.restarts, (std::vector<int>{65535, 1}));
}

// Names the server could not store or use are refused, and the user keeps its old names.
TEST_F(AdminOperationsTest, ModifyUserRefusesNamesThatCannotBeStoredOrUsed) {
    admin.working.CreateUser();
    admin.working.CreateUser();
    FakeUser* ann = admin.working.Find(1);
    ann->displayName = "Ann";
    ann->userName = "ann";
    // User 1 starts complete, with a password, so that each refused request can be blamed on its
    // name and any partial change can be seen.
    ann->SetPassword("old");
    admin.working.Find(2)->displayName = "Bob";
    admin.working.Find(2)->userName = "bob";
    admin.working.Find(2)->SetPassword("bobpw");
    struct Case {
        std::string displayName;
        int defaultUser;
        std::string userName;
    };
    // Each case breaks one rule. The last one shows that a display name already in use is refused
    // for a future default user as well, even though that user needs no user name.
    const Case refused[] = {
        {std::string(9000, 'd'), 0, "ann2"},  // its line would be too long to read back
        {"Ann \"A\"", 0, "ann2"},             // the section header is not quoted
        {"Ann&#13;&#10;B", 0, "ann2"},        // a line break in the header
        {"Ann2", 0, ""},                      // only the default user has no user name
        {"Ann2", 0, "signout"},               // the sign-out route's name
        {"Ann2", 0, "a:b"},                   // Basic credentials cannot carry it
        {"Ann2", 0, std::string(9000, 'u')},
        {"Bob", 0, "ann2"},  // another user's display name (its section)
        {"Ann2", 0, "bob"},  // another user's user name
        {"Bob", 1, ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.displayName.substr(0, 40) + " / " + c.userName.substr(0, 40));
        ExpectFault(Call(ModifyUser(1, c.displayName, c.defaultUser, c.userName, "newpw")));
        EXPECT_EQ(ann->displayName, "Ann");
        EXPECT_EQ(ann->userName, "ann");
        // The requests carry "newpw", so this fails if the password is stored before the names are
        // checked.
        EXPECT_EQ(ann->password, "old");
        EXPECT_EQ(admin.working.defaultId, -1);
    }
    // The same user may keep its own names; the default user needs no user name, and the name
    // it is sent is dropped.
    ExpectOk(Call(ModifyUser(1, "Ann", 0, "ann", "")));
    // The name "signout" was refused above. It passes here because defaultuser is 1 and the user
    // name is thrown away before it could matter.
    ExpectOk(Call(ModifyUser(1, "Guest", 1, "signout", "")));
    EXPECT_EQ(admin.working.defaultId, 1);
    EXPECT_EQ(ann->userName, "");
    // The longest display name that still fits: the line may have 8191 characters, of which the
    // key, the equals sign, the space and the two quotes take 15, leaving 8176 for the name.
    const std::string longest(8191 - std::string("DisplayName= \"\"").size(), 'n');
    ExpectOk(Call(ModifyUser(2, longest, 0, "bob", "")));
    EXPECT_EQ(admin.working.Find(2)->displayName, longest);
}

// A host path must be absolute once the client's own leading slash is dropped.
TEST_F(AdminOperationsTest, AddFileSystemModificationRefusesARelativeHostPath) {
    admin.working.CreateUser();
    const std::string rights = RightsArray("");
    // Dropping the first character of "/tmp/x" leaves "tmp/x", and "/./x" leaves "./x"; neither is
    // absolute. inheritedRealPath is 0 in these requests, so the path has to stand on its own.
    for (const char* realpath : {"/tmp/x", "tmp/x", "x", "/./x"}) {
        SCOPED_TRACE(realpath);
        ExpectFault(Call(AddMapping(1, "/a", realpath, rights, 1, 0)));
    }
    // Both paths have their own length limit: here the host path is too long, in the next request
    // the virtual one.
    ExpectFault(Call(AddMapping(1, "/a", "//" + std::string(9000, 'r'), rights, 1, 0)));
    ExpectFault(Call(AddMapping(1, "/" + std::string(9000, 'v'), "//srv", rights, 1, 0)));
    EXPECT_TRUE(admin.working.Find(1)->mappings.empty());
    // Absolute, empty (a purely virtual folder) and derived paths are taken.
    ExpectOk(Call(AddMapping(1, "/a", "//tmp/x", rights, 1, 0)));
    ExpectOk(Call(AddMapping(1, "/b", "", rights, 1, 0)));
    ExpectOk(Call(AddMapping(1, "/c", "/", rights, 1, 0)));
    // A relative path such as "sub" is accepted because inheritedRealPath is 1, which makes it a
    // derived path; the refused cases above had 0.
    ExpectOk(Call(AddMapping(1, "/d", "sub", rights, 1, 1)));
    EXPECT_EQ(admin.working.Find(1)->mappings.size(), 4u);
    // The path is stored as the client sent it, with both slashes. Leaving out the first one is
    // part of the check and does not alter the saved value.
    EXPECT_EQ(admin.working.Find(1)->mappings["/a"].realPath, "//tmp/x");
}

// A save that could not write config.ini answers a fault, not success.
TEST_F(AdminOperationsTest, SaveSettingsThatFailsToWriteAnswersAFault) {
    admin.saveFails = true;
    const Answer answer = Call("<ns:SaveSettings/>");
    ExpectFault(answer, "SOAP-ENV:Server");
    // The write was attempted once and not repeated; its failure is what the client is told.
    EXPECT_EQ(admin.saves, 1);
    admin.saveFails = false;
    // A failed save leaves nothing behind that would block the next one.
    ExpectOk(Call("<ns:SaveSettings/>"));
}

// A userid missing from a request reads as 0 and selects the user whose id is 0, if any.
TEST_F(AdminOperationsTest, MissingUserIdSelectsUserZero) {
    // Ids normally start at 1, so the counter is set back to create a user that a request without
    // a userid can reach.
    admin.working.nextId = 0;
    admin.working.CreateUser();
    ExpectOk(Call("<ns:DeleteUser/>"));
    EXPECT_EQ(admin.working.GetUserCount(), 0);
    // User 0 is gone now, so the same request is treated like one with any other unknown id.
    ExpectFault(Call("<ns:DeleteUser/>"));
}

}  // namespace
}  // namespace marlox::test
