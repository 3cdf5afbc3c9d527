// The rights decisions of the file operations and the pure parts of their requests (names, the
// Destination header, restored names, JSON). The operations themselves, on a real server, are in
// tests/integration/test_file_operations.py.
#include "web/files/FileOperations.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSupport.h"
#include "users/VfsNode.h"

namespace marlox {
namespace {

// The values index nodes_ and paths_, so they must start at 0 without gaps. PLACES is the number
// of places and has to stay last.
enum Place : uint8_t { ITEM = 0, INTO, REPLACED, PLACES };

// A right at a place that the operation needs; a clause is satisfied by any of its rights.
struct Clause {
    // Clauses are joined by "and", the rights within one by "or": a file arriving in a folder
    // needs file_create or file_write there, besides what the other places ask.
    Place place;
    std::vector<int> anyOf;
};

// The clauses in needs are the expected rule, written independently of DecideOperation. A change
// to the rights of an operation has to be made here too.
struct Variant {
    const char* name;
    FileOperationKind kind;
    bool itemIsFolder;
    bool replaces;
    bool replacedIsFolder;
    std::vector<Clause> needs;
};

// Each place is a folder of its own, mapped at /Pn/Mn: its rights are set either on the mapping
// node itself (explicit) or on the virtual folder above it, from which it inherits; the entry is
// what the resolution of a path below it gives, as the handlers resolve it.
class OperationRightsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ApplyRootRights(root_);
        for (int place = 0; place < PLACES; ++place) {
            const std::string parent = "/P" + std::to_string(place);
            const std::string mapped = parent + "/M" + std::to_string(place);
            // For place 1 this gives the real file m1/x, the mapping /P1/M1 and the path /P1/M1/x,
            // so a right granted at one place cannot leak into another.
            dir_.Write("m" + std::to_string(place) + "/x", "x");
            VfsNode* node = VfsCursor::AddPathMapping(root_, mapped, nullptr, VFS_EXPLICIT);
            node->realPath = dir_.File("m" + std::to_string(place));
            VfsNode* above = VfsCursor::AddPathMapping(root_, parent, nullptr, VFS_EXPLICIT);
            // Grants go to the node under test: the mapping itself when the parameter is true,
            // otherwise the virtual folder above it.
            nodes_[place] = GetParam() ? node : above;
            // In the inherited run the mapping leaves its rights open, so those of the folder
            // above decide. In the explicit run the folder above denies the rights under test, so
            // a grant on the mapping has to win over it.
            for (VfsRight& r : node->rights)
                r = {false, GetParam() ? VFS_EXPLICIT : VFS_INHERIT};
            // Has to follow the loop, which has just overwritten this entry. Access is granted on
            // both levels so that the outcome turns on the other rights.
            node->rights[right::directory_access] = {true, VFS_EXPLICIT};
            for (VfsRight& r : above->rights)
                r = {false, VFS_EXPLICIT};
            above->rights[right::directory_access] = {true, VFS_EXPLICIT};
            paths_[place] = mapped + "/x";
        }
    }
    // Changes the value alone and leaves the explicit or inherited setting made in SetUp, on which
    // the two runs depend.
    void Grant(Place place, int r, bool allowed) { nodes_[place]->rights[static_cast<size_t>(r)].allowed = allowed; }
    // Has to be called again after rights change, since the result is a copy of what the cursor
    // found at that moment. The path is copied as well, so paths_ stays the same for the next
    // call.
    VfsEffective Resolve(Place place) {
        VfsCursor cursor;
        std::string path = paths_[place];
        EXPECT_TRUE(cursor.Resolve(path, root_, VfsCursor::OPEN_DECIDES)) << path;
        return cursor.effective;
    }

    test::TempDir dir_;
    VfsNode root_;
    VfsNode* nodes_[PLACES] = {};
    std::string paths_[PLACES];
};

// Tries each subset of the relevant rights and compares the decision with the rule in needs. This
// catches a right that is not asked for as well as one asked for at the wrong place.
TEST_P(OperationRightsTest, EachOperationAsksItsRightsAtItsPlaces) {
    using namespace right;
    const Variant variants[] = {
        {"make folder", FILE_OP_MAKE_FOLDER, false, false, false, {{INTO, {directory_create}}}},
        {"delete a file", FILE_OP_DELETE, false, false, false, {{ITEM, {file_delete}}}},
        {"delete a folder", FILE_OP_DELETE, true, false, false, {{ITEM, {directory_delete}}}},
        {"move a file", FILE_OP_MOVE, false, false, false, {{ITEM, {file_delete}}, {INTO, {file_create, file_write}}}},
        {"move a folder", FILE_OP_MOVE, true, false, false, {{ITEM, {directory_delete}}, {INTO, {directory_create}}}},
        {"move a file over a file",
         FILE_OP_MOVE,
         false,
         true,
         false,
         {{ITEM, {file_delete}}, {INTO, {file_create, file_write}}, {REPLACED, {file_write}}}},
        {"move a folder over a folder",
         FILE_OP_MOVE,
         true,
         true,
         true,
         {{ITEM, {directory_delete}}, {INTO, {directory_create}}, {REPLACED, {directory_delete}}}},
        {"copy a file", FILE_OP_COPY, false, false, false, {{ITEM, {file_read}}, {INTO, {file_create, file_write}}}},
        {"copy a folder", FILE_OP_COPY, true, false, false, {{ITEM, {directory_list}}, {INTO, {directory_create}}}},
        {"copy a file over a file",
         FILE_OP_COPY,
         false,
         true,
         false,
         {{ITEM, {file_read}}, {INTO, {file_create, file_write}}, {REPLACED, {file_write}}}},
    };
    for (const Variant& v : variants) {
        // Every (place, right) the operation names, and one it does not (file_append anywhere,
        // and the operation's rights at the wrong places), each granted or not in every
        // combination.
        std::vector<std::pair<Place, int>> pairs;
        for (const Clause& clause : v.needs)
            for (const int r : clause.anyOf)
                pairs.emplace_back(clause.place, r);
        pairs.emplace_back(ITEM, file_append);
        // Moves the first right of a clause to the next place, wrapping from REPLACED to ITEM. For
        // moving a file this adds file_delete at INTO, which must not help.
        for (const Clause& clause : v.needs)
            pairs.emplace_back(static_cast<Place>((clause.place + 1) % PLACES), clause.anyOf.front());
        // Bounds the work at 4096 combinations per variant and keeps the shifts well within an
        // unsigned. Moving a file over a file has 4 + 1 + 3 = 8 pairs, so 256 combinations.
        ASSERT_LE(pairs.size(), 12u);
        for (unsigned mask = 0; mask < (1u << pairs.size()); ++mask) {
            // Clears what the previous combination granted; otherwise rights would pile up from
            // one mask to the next.
            for (int place = 0; place < PLACES; ++place)
                for (VfsRight& r : nodes_[place]->rights)
                    r.allowed = false;
            // The loop above has taken access away too, so it is given back before the paths are
            // resolved.
            for (int place = 0; place < PLACES; ++place)
                nodes_[place]->rights[right::directory_access].allowed = true;
            for (size_t i = 0; i < pairs.size(); ++i)
                if ((mask & (1u << i)) != 0)
                    Grant(pairs[i].first, pairs[i].second, true);
            bool expected = true;
            // Read from the nodes and not from the mask, because a pair can occur twice. When a
            // folder replaces a folder, directory_delete at REPLACED moves round to ITEM, where it
            // is already needed, so either bit grants it.
            for (const Clause& clause : v.needs) {
                bool any = false;
                for (const int r : clause.anyOf)
                    any = any || nodes_[clause.place]->rights[static_cast<size_t>(r)].allowed;
                expected = expected && any;
            }
            // Resolved after the grants, and kept in locals because OperationPlaces holds pointers
            // to them until the decision is made.
            const VfsEffective item = Resolve(ITEM);
            const VfsEffective into = Resolve(INTO);
            const VfsEffective replaced = Resolve(REPLACED);
            OperationPlaces places;
            // Null marks a place the operation does not have: making a folder has no item,
            // deleting has no target folder, and a move or copy onto a free name replaces nothing.
            places.item = v.kind == FILE_OP_MAKE_FOLDER ? nullptr : &item;
            places.itemIsFolder = v.itemIsFolder;
            places.intoFolder = v.kind == FILE_OP_DELETE ? nullptr : &into;
            places.replaced = v.replaces ? &replaced : nullptr;
            places.replacedIsFolder = v.replacedIsFolder;
            const AccessDecision decision = DecideOperation(UserPrincipal("ann"), v.kind, places);
            EXPECT_EQ(decision.allowed, expected) << v.name << " mask " << mask;
            // A refusal must come with a reason and a permission without one, so callers can rely
            // on the pointer being set exactly when allowed is false.
            EXPECT_EQ(decision.reason == nullptr, expected) << v.name << " mask " << mask;
        }
    }
}

// Runs the whole table twice, with rights set on the mapping and with rights inherited from above;
// the generated suffix tells the runs apart in the test output.
INSTANTIATE_TEST_SUITE_P(ExplicitOrInherited, OperationRightsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Explicit" : "Inherited";
                         });

TEST(FileOperationRequests, Names) {
    // Null means the name can be used. Dots are a problem only as the complete names "." and "..",
    // so "..a" and "a.." pass, and "Trash" passes without its leading dot.
    for (const char* name : {"a", "a b.txt", ".profile", "été", "..a", "a..", "Trash"})
        EXPECT_EQ(NameProblem(name), nullptr) << name;
    // The length is given because construction from a plain literal would stop at the zero byte
    // and leave "a", which is a valid name.
    const std::string nul("a\0b", 3);
    // Besides separators, control characters and the trash folder names, this refuses bytes that
    // are not valid UTF-8: C0 AE is an overlong form of the dot.
    for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("a/b"), nul,
                                    std::string(256, 'x'), std::string(".Trash-1000"), std::string(".Trash"),
                                    std::string("a\\b"), std::string("evil\x01.txt"), std::string("\xc0\xae")})
        EXPECT_NE(NameProblem(name), nullptr) << name;
    // The limit is inclusive: 255 bytes pass, while the 256 above do not.
    EXPECT_EQ(NameProblem(std::string(255, 'x')), nullptr);
}

TEST(FileOperationRequests, Destination) {
    struct Case {
        const char* value;
        const char* host;
        bool ok;
        const char* path;
        bool otherHost;
    };
    const Case cases[] = {
        {"/A/b.txt", "127.0.0.1:3334", true, "/A/b.txt", false},
        {"/A/a%20b+c.txt", "h", true, "/A/a b+c.txt", false},
        {"http://127.0.0.1:3334/A/b.txt", "127.0.0.1:3334", true, "/A/b.txt", false},
        {"http://HOME.example/A/b?x=1", "home.example", true, "/A/b", false},
        {"https://home.example:443/A/", "home.example", true, "/A/", false},
        {"http://127.0.0.1:3335/A/b.txt", "127.0.0.1:3334", false, "", true},
        {"http://elsewhere.example/A", "127.0.0.1:3334", false, "", true},
        {"ftp://127.0.0.1:3334/A", "127.0.0.1:3334", false, "", false},
        {"A/b.txt", "127.0.0.1:3334", false, "", false},
        {"", "127.0.0.1:3334", false, "", false},
    };
    for (const Case& c : cases) {
        std::string path;
        // Starts as true so that rows expecting false prove that the function sets it. It
        // separates a well-formed URL of another server from a value that cannot be used at all,
        // such as the ftp one.
        bool otherHost = true;
        EXPECT_EQ(DestinationPath(c.value, c.host, path, otherHost), c.ok) << c.value;
        EXPECT_EQ(otherHost, c.otherHost) << c.value;
        if (c.ok) {
            EXPECT_EQ(path, c.path) << c.value;
        }
    }
}

TEST(FileOperationRequests, LastElementRestoredNameJson) {
    std::string folder;
    std::string name;
    // A trailing slash is ignored, so a folder's URL splits like a file's. An item at the top gets
    // "/" as its folder, not an empty string, and the root itself has no last element to split
    // off.
    ASSERT_TRUE(SplitLastElement("/A/New/", folder, name));
    EXPECT_EQ(std::make_pair(folder, name), std::make_pair(std::string("/A"), std::string("New")));
    ASSERT_TRUE(SplitLastElement("/A", folder, name));
    EXPECT_EQ(std::make_pair(folder, name), std::make_pair(std::string("/"), std::string("A")));
    EXPECT_FALSE(SplitLastElement("/", folder, name));
    EXPECT_FALSE(SplitLastElement("", folder, name));

    // The addition goes before the last extension, and the number appears from the second attempt
    // on. A leading dot starts a name and not an extension, so ".profile" gets the addition at its
    // end.
    EXPECT_EQ(RestoredName("f.txt", 1), "f (restored).txt");
    EXPECT_EQ(RestoredName("f.tar.gz", 1), "f.tar (restored).gz");
    EXPECT_EQ(RestoredName("Photos", 1), "Photos (restored)");
    EXPECT_EQ(RestoredName(".profile", 1), ".profile (restored)");
    EXPECT_EQ(RestoredName("f.txt", 3), "f (restored 3).txt");

    EXPECT_EQ(JsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
    EXPECT_EQ(JsonString("été"), "\"été\"");
    // FF cannot occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD, and the text after it is
    // kept. The literals are split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(JsonString("a\xff"
                         "b"),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(JsonString("\xC3"), "\"\xEF\xBF\xBD\"");  // cut in the middle of a character
}

}  // namespace
}  // namespace marlox
