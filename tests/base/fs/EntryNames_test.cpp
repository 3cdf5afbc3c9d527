#include "base/fs/EntryNames.h"

#include <gtest/gtest.h>

#include <string>

namespace marlox::fs {
namespace {

// Each row: a name, whether it may be given to a new entry, whether a listing shows it.
struct NameCase {
    std::string name;
    bool accepted;
    bool listable;
};

TEST(EntryNames, Table) {
    const NameCase cases[] = {
        {"a", true, true},
        {"a b.txt", true, true},
        {".profile", true, true},
        {"\xc3\xa9t\xc3\xa9", true, true},     // été
        {"\xe2\x82\xac", true, true},          // U+20AC, three bytes
        {"\xf0\x9f\x98\x80.png", true, true},  // U+1F600, four bytes
        {"\xef\xbf\xbd", true, true},          // U+FFFD itself
        {"\xc2\xa0", true, true},              // U+00A0, first after the C1 controls
        {"..a", true, true},
        {std::string(255, 'x'), true, true},
        {std::string(), false, true},
        {".", false, true},
        {"..", false, true},
        {"a/b", false, true},
        {"a\\b", false, true},  // on the disk a plain character
        {std::string("a\0b", 3), false, false},
        {"evil\x01.txt", false, false},
        {"line\nbreak", false, false},
        {"cr\r", false, false},
        {"tab\t", false, false},
        {"del\x7f", false, false},
        {"c1\xc2\x85", false, false},        // U+0085, next line
        {"c1\xc2\x9f", false, false},        // U+009F, last C1 control
        {"\xc0\xae", false, false},          // overlong "."
        {"\xe0\x80\xae", false, false},      // overlong "." in three bytes
        {"\xc1\xbf", false, false},          // overlong
        {"\xed\xa0\x80", false, false},      // a surrogate
        {"\xf4\x90\x80\x80", false, false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", false, false},
        {"\x80", false, false},          // a lone continuation byte
        {"\xc3", false, false},          // cut after its lead byte
        {"ab\xe2\x82", false, false},    // cut inside
        {"\xe2\x28\xa1", false, false},  // a continuation that is not one
        {"\xff", false, false},
        {std::string(256, 'x'), false, true},
    };
    for (const NameCase& c : cases) {
        const char* problem = EntryNameProblem(c.name);
        EXPECT_EQ(problem == nullptr, c.accepted) << '"' << c.name << "\" " << (problem ? problem : "");
        EXPECT_EQ(IsListableName(c.name), c.listable) << '"' << c.name << '"';
    }
}

TEST(EntryNames, ReasonNamesTheFault) {
    EXPECT_NE(std::string(EntryNameProblem("a\x01")).find("control character"), std::string::npos);
    EXPECT_NE(std::string(EntryNameProblem("\xc0\xae")).find("UTF-8"), std::string::npos);
    EXPECT_NE(std::string(EntryNameProblem("a\\b")).find("\\"), std::string::npos);
}

TEST(EntryNames, WellFormedUtf8) {
    EXPECT_TRUE(IsWellFormedUtf8(""));
    EXPECT_TRUE(IsWellFormedUtf8("plain \x01 control"));  // well-formed, though not a name
    EXPECT_TRUE(IsWellFormedUtf8("\xf4\x8f\xbf\xbf"));    // U+10FFFF
    EXPECT_FALSE(IsWellFormedUtf8("\xed\xbf\xbf"));
    EXPECT_FALSE(IsWellFormedUtf8("x\xc0\x80"));
}

}  // namespace
}  // namespace marlox::fs
