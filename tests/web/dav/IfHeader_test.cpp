/*
 * Checks how the WebDAV If header is parsed and evaluated. ParseIfHeader turns the text into lists
 * of conditions; IfHeaderHolds tests these against the state that a lookup callback returns for a
 * resource, and SubmittedTokens collects the state tokens from the same lists. The parser is
 * checked by comparing a canonical text, and the evaluation tests parse their headers first, so a
 * parser failure shows up there too.
 */
#include "web/dav/IfHeader.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace marlox {
namespace {

// The parsed header written back in one canonical form: "{tag}" before each tagged list,
// conditions separated by one space, "!" for Not, "<token>" and "[tag]".
std::string Canonical(const IfHeader& header) {
    // A header without lists gives an empty text, which is what a refused parse is compared with.
    std::string out;
    for (const IfList& list : header.lists) {
        if (!list.resource.empty())
            out += "{" + list.resource + "}";
        out += "(";
        for (size_t i = 0; i < list.conditions.size(); ++i) {
            const IfCondition& condition = list.conditions[i];
            if (i != 0)
                out += " ";
            if (condition.negated)
                out += "!";
            // The quotes and a leading W/ are part of an entity tag's value, while a token's value
            // comes without its angle brackets.
            out += condition.entityTag ? "[" + condition.value + "]" : "<" + condition.value + ">";
        }
        out += ")";
    }
    return out;
}

// For a refused text canonical is empty and tagged is false, and both are compared too, so a
// refusal must leave nothing half parsed in the header.
struct ParseCase {
    const char* text;
    IfParseError error;
    const char* canonical;  // when IF_OK
    bool tagged;
};

TEST(IfHeaderParse, AcceptsTheGrammarAndRefusesWhatIsNotOfIt) {
    // Text that runs out inside a list is IF_ERR_UNTERMINATED, as in "(Not", while a wrong
    // character is IF_ERR_SYNTAX, as in "(Not)". A tag with no list after it is a syntax error as
    // well, although the text simply ends there.
    const ParseCase cases[] = {
        // Untagged lists, one or several, white space anywhere between tokens.
        {"(<opaquelocktoken:a-b>)", IF_OK, "(<opaquelocktoken:a-b>)", false},
        {"  ( <urn:uuid:1> [\"e1\"] )  (Not <DAV:no-lock>)", IF_OK, "(<urn:uuid:1> [\"e1\"])(!<DAV:no-lock>)", false},
        {"(<a:1>)(<a:2>)", IF_OK, "(<a:1>)(<a:2>)", false},
        {"([W/\"weak\"])", IF_OK, "([W/\"weak\"])", false},
        {"([\"has]bracket\"])", IF_OK, "([\"has]bracket\"])", false},
        {"([ \"spaced\" ])", IF_OK, "([\"spaced\"])", false},
        {"(not <a:1>)", IF_OK, "(!<a:1>)", false},
        {"(Not<a:1> Not[\"x\"])", IF_OK, "(!<a:1> ![\"x\"])", false},
        {"(\t<a:1>\r\n )", IF_OK, "(<a:1>)", false},
        // Tagged lists: a tag holds every list up to the next tag.
        {"<http://h/a> (<a:1>) (<a:2>) </b> ([\"e\"])", IF_OK, "{http://h/a}(<a:1>){http://h/a}(<a:2>){/b}([\"e\"])",
         true},
        {"<http://h/a>(<a:1>)", IF_OK, "{http://h/a}(<a:1>)", true},
        // Refusals, each for one reason.
        {"", IF_ERR_EMPTY, "", false},
        {"   ", IF_ERR_EMPTY, "", false},
        {"()", IF_ERR_EMPTY_LIST, "", false},
        {"(<a:1>) <http://h/a> (<a:2>)", IF_ERR_MIXED, "", false},
        {"<http://h/a> (<a:1>) (<a:2>) x", IF_ERR_SYNTAX, "", false},
        {"<http://h/a>", IF_ERR_SYNTAX, "", false},
        {"<http://h/a> <http://h/b> (<a:1>)", IF_ERR_SYNTAX, "", false},
        {"(<a:1>", IF_ERR_UNTERMINATED, "", false},
        {"(<a:1)", IF_ERR_UNTERMINATED, "", false},
        {"([\"e\")", IF_ERR_SYNTAX, "", false},
        {"([\"e)", IF_ERR_UNTERMINATED, "", false},
        {"([\"e\"", IF_ERR_UNTERMINATED, "", false},
        {"([e])", IF_ERR_SYNTAX, "", false},
        {"([\"a b\"])", IF_ERR_SYNTAX, "", false},
        {"(<>)", IF_ERR_SYNTAX, "", false},
        {"(<a b>)", IF_ERR_SYNTAX, "", false},
        {"(Nothing <a:1>)", IF_ERR_SYNTAX, "", false},
        {"(Not)", IF_ERR_SYNTAX, "", false},
        {"(Not", IF_ERR_UNTERMINATED, "", false},
        {"(a:1)", IF_ERR_SYNTAX, "", false},
        {"<> (<a:1>)", IF_ERR_SYNTAX, "", false},
        {"(<a:1>) ,(<a:2>)", IF_ERR_SYNTAX, "", false},
    };
    for (const ParseCase& c : cases) {
        IfHeader header;
        header.lists.resize(1);  // a previous content is replaced
        EXPECT_EQ(ParseIfHeader(c.text, header), c.error) << c.text;
        // The list put in beforehand would show up as "()" if the parser kept it, also for a
        // refused text.
        EXPECT_EQ(Canonical(header), c.canonical) << c.text;
        EXPECT_EQ(header.tagged, c.tagged) << c.text;
    }
}

TEST(IfHeaderParse, BoundsListsAndConditions) {
    std::string lists;
    // Exactly the allowed number, so that the one list added below is the first too many.
    for (size_t i = 0; i < kMaxIfLists; ++i)
        lists += "(<a:1>)";
    IfHeader header;
    EXPECT_EQ(ParseIfHeader(lists, header), IF_OK);
    EXPECT_EQ(header.lists.size(), kMaxIfLists);
    EXPECT_EQ(ParseIfHeader(lists + "(<a:1>)", header), IF_ERR_TOO_MANY);
    // The call before last had filled the header to the limit; the refusal empties it.
    EXPECT_TRUE(header.lists.empty());

    // The list is left open so that one more condition can be added before it is closed.
    std::string conditions = "(";
    for (size_t i = 0; i < kMaxIfConditions; ++i)
        conditions += "<a:1>";
    EXPECT_EQ(ParseIfHeader(conditions + ")", header), IF_OK);
    EXPECT_EQ(ParseIfHeader(conditions + "<a:1>)", header), IF_ERR_TOO_MANY);
}

// A header text and whether it holds against the states set up in the test.
struct HoldsCase {
    const char* text;
    bool holds;
};

TEST(IfHeaderEvaluate, AnyListHoldsWhenAllItsConditionsHold) {
    // The request's URL is locked with token t1 and has tag "e1"; /other is locked with t2 and
    // has "e2"; /missing does not exist; any other tag names a resource without lock or tag.
    std::map<std::string, IfResourceState> states;
    states[""] = {true, "\"e1\"", {"opaquelocktoken:t1"}};
    states["/other"] = {true, "\"e2\"", {"opaquelocktoken:t2", "opaquelocktoken:t3"}};
    states["/missing"] = {false, "", {}};
    std::map<std::string, int> lookups;
    // Counts the calls for each resource, which is how the test notices a repeated lookup.
    const IfStateLookup lookup = [&](std::string_view resource) {
        ++lookups[std::string(resource)];
        const auto found = states.find(std::string(resource));
        return found == states.end() ? IfResourceState{true, "\"plain\"", {}} : found->second;
    };
    // In the case with three lists the first two fail, since the tag is "e1" and not "e9". The
    // third holds: no resource here has the token DAV:no-lock, so Not makes that condition true,
    // and "e1" matches. A missing resource matches no tag and no token, so its negated conditions
    // hold.
    const HoldsCase cases[] = {
        {"(<opaquelocktoken:t1>)", true},
        {"(<opaquelocktoken:t2>)", false},
        {"(<opaquelocktoken:t1> [\"e1\"])", true},
        {"(<opaquelocktoken:t1> [\"bad\"])", false},
        {"([W/\"e1\"])", true},
        {"(<opaquelocktoken:bad>) (Not <DAV:no-lock>)", true},
        {"(<opaquelocktoken:bad>) (<DAV:no-lock>)", false},
        {"(Not <opaquelocktoken:t1>)", false},
        {"(Not [\"e1\"])", false},
        {"(Not [\"e9\"]) ", true},
        {"(<opaquelocktoken:t1> [\"e9\"]) ([\"e9\"]) (Not <DAV:no-lock> [\"e1\"])", true},
        {"(<opaquelocktoken:t1> [\"e9\"]) (Not <DAV:no-lock> [\"e9\"])", false},
        {"</other> (<opaquelocktoken:t3>)", true},
        {"</other> (<opaquelocktoken:t1>)", false},
        {"</other> ([\"e1\"]) <http://h/x> ([\"plain\"])", true},
        {"</missing> ([\"\"])", false},
        {"</missing> (Not [\"e1\"] Not <opaquelocktoken:t1>)", true},
    };
    for (const HoldsCase& c : cases) {
        IfHeader header;
        ASSERT_EQ(ParseIfHeader(c.text, header), IF_OK) << c.text;
        lookups.clear();
        EXPECT_EQ(IfHeaderHolds(header, lookup), c.holds) << c.text;
        // Several lists about one resource share a single lookup and so are judged by the same
        // state. A resource that was not needed has no count and passes.
        for (const auto& [resource, count] : lookups)
            EXPECT_EQ(count, 1) << c.text << ": " << resource << " looked up again";
    }
    // A header without lists sets no condition, so it holds.
    EXPECT_TRUE(IfHeaderHolds(IfHeader(), lookup));
}

TEST(IfHeaderEvaluate, EveryStateTokenWrittenIsSubmittedOnce) {
    IfHeader header;
    ASSERT_EQ(ParseIfHeader("</a> (<t:1> [\"e\"]) (Not <DAV:no-lock>) </b> (<t:2> <t:1>)", header), IF_OK);
    std::vector<std::string> tokens;
    // A token counts as submitted even under Not. "t:1" is written twice and kept at its first
    // place; the entity tag is left out.
    SubmittedTokens(header, tokens);
    EXPECT_EQ(tokens, (std::vector<std::string>{"t:1", "DAV:no-lock", "t:2"}));
}

TEST(IfHeaderEvaluate, EntityTagsCompareWeakly) {
    EXPECT_TRUE(EntityTagsMatchWeakly("\"a\"", "\"a\""));
    EXPECT_TRUE(EntityTagsMatchWeakly("W/\"a\"", "\"a\""));
    EXPECT_TRUE(EntityTagsMatchWeakly("\"a\"", "W/\"a\""));
    EXPECT_FALSE(EntityTagsMatchWeakly("\"a\"", "\"b\""));
    // Equal as text, yet no match: an empty tag stands for a resource that has none.
    EXPECT_FALSE(EntityTagsMatchWeakly("", ""));
}

}  // namespace
}  // namespace marlox
