#include "users/PasswordDigest.h"

#include <gtest/gtest.h>

#include <string>

namespace marlox {
namespace {

// The remembered answers never change what a password check says: a sequence of right, wrong,
// repeated and alternating passwords against two digests, each checked against the digest's
// own password. Iterations are few to keep the test quick; the memory does not depend on them.
TEST(PasswordDigest, RememberedAnswersAreTheDerivationsAnswers) {
    const std::string ann = MakePasswordDigest("ann's secret", 1000);
    const std::string bob = MakePasswordDigest("bob's secret", 1000);
    ASSERT_TRUE(IsPasswordDigest(ann)) << ann;
    ASSERT_TRUE(IsPasswordDigest(bob)) << bob;
    struct Case {
        const std::string* stored;
        const char* password;
        bool right;
    };
    const Case cases[] = {
        {&ann, "ann's secret", true},  {&ann, "ann's secret", true},   // remembered right
        {&ann, "wrong", false},        {&ann, "wrong", false},         // remembered wrong
        {&ann, "ann's secret", true},  {&ann, "other wrong", false},   // another wrong one
        {&ann, "wrong", false},        {&ann, "bob's secret", false},  // another user's password
        {&bob, "ann's secret", false}, {&bob, "bob's secret", true},   {&bob, "bob's secret", true}, {&bob, "", false},
        {&ann, "ann's secret", true},  {&ann, "ann's secret ", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PasswordDigestMatches(*c.stored, c.password), c.right) << *c.stored << " / " << c.password;
    // A digest made again for the same password has its own salt: a right answer remembered for
    // one digest says nothing of another.
    const std::string again = MakePasswordDigest("ann's secret", 1000);
    EXPECT_NE(again, ann);
    EXPECT_TRUE(PasswordDigestMatches(again, "ann's secret"));
    EXPECT_FALSE(PasswordDigestMatches(again, "wrong"));
    EXPECT_FALSE(PasswordDigestMatches("not a digest", "ann's secret"));
    EXPECT_EQ(MakePasswordDigest(""), "");
}

}  // namespace
}  // namespace marlox
