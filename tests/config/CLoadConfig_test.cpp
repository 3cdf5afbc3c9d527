#include "config/CLoadConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// The byte-order mark in UTF-8. Saved files start with it, and the reader accepts files with or
// without it.
const std::string kBom = "\xEF\xBB\xBF";

class CLoadConfigTest : public ::testing::Test {
protected:
    // Writes content as config.ini and opens it for reading.
    void Load(const std::string& content) {
        dir_.Write("config.ini", content);
        config_.OpenRead(path_);
    }
    // The code thrown by OpenRead of content, 0 when none.
    int LoadError(const std::string& content) {
        try {
            Load(content);
        } catch (int code) {
            return code;
        }
        return 0;
    }
    // Selects the section on every call, so lookups do not depend on each other's order. The start
    // value tells three outcomes apart: the text read, "<default>" for an absent key, and
    // "<unchanged>" for a key whose value is not quoted.
    std::string String(const char* section, const char* key, int index = 0, int* found = nullptr) {
        config_.SelectSection(section);
        std::string value = "<unchanged>";
        int result = config_.ReadString(key, value, "<default>", index);
        if (found != nullptr)
            *found = result;
        return value;
    }
    // Drops the result code, so -99 stands both for an absent key and for a value that is no
    // number. Tests that must tell these from a real value call ReadInt themselves.
    int Int(const char* section, const char* key, int index = 0) {
        config_.SelectSection(section);
        int value = 0;
        config_.ReadInt(key, value, -99, index);
        return value;
    }
    // The order of directory entries is unspecified; the tests compare this list only where at
    // most one file is expected.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Members are built in this order, and path_ needs dir_ to exist. Destruction runs backwards,
    // so config_ releases its files before dir_ is destroyed.
    test::TempDir dir_;
    std::string path_ = dir_.File("config.ini");
    CLoadConfig config_;
};

// The same file with any line end, with or without the byte-order mark, reads the same.
TEST_F(CLoadConfigTest, LineEndsAndByteOrderMarkDoNotChangeWhatIsRead) {
    const std::vector<std::string> lines = {
        "[General]", "",           "[HTTPListener]",    "AdminRequireHttpAuth=1", "admin_password= \"secret\"",
        "   ",       "[USER=ann]", "UserName= \"ann\"", "AdminRight=1",
    };
    for (const char* end : {"\r\n", "\n", "\r"}) {
        for (bool bom : {false, true}) {
            std::string text = bom ? kBom : "";
            for (const std::string& line : lines)
                text += line + end;
            Load(text);
            // The second character of the line end separates "\r\n" from a lone "\r", for which
            // end[1] is the closing zero.
            std::string label = std::string(bom ? "bom " : "") + (end[0] == '\r' ? (end[1] ? "crlf" : "cr") : "lf");
            EXPECT_EQ(Int("HTTPListener", "AdminRequireHttpAuth"), 1) << label;
            EXPECT_EQ(String("HTTPListener", "admin_password"), "secret") << label;
            EXPECT_EQ(String("USER=ann", "UserName"), "ann") << label;
            EXPECT_EQ(Int("USER=ann", "AdminRight"), 1) << label;
            std::vector<std::string> users;
            // The names come back without the prefix: "USER=ann" is listed as "ann".
            config_.ListSections("USER=", users);
            EXPECT_EQ(users, std::vector<std::string>{"ann"}) << label;
        }
    }
}

TEST_F(CLoadConfigTest, ALogicalLineHoldsAtMost8191Bytes) {
    // Only the last line is measured, and its "K=" takes 2 bytes: 2 + 8189 digits is exactly 8191
    // and loads, one digit more fails. The line end is not counted. In the quoted rows it is,
    // because it is inside the value: 4 + 4000 + 2 + 4000 + 1 = 8007 fits, while 4200 in the
    // second part gives 8207.
    const std::string key = "[S]\r\nK=";
    struct Row {
        std::string text;
        int error;
    } rows[] = {
        {key + std::string(8191 - 2, '7') + "\r\n", 0},
        {key + std::string(8192 - 2, '7') + "\r\n", ERR_CONFIG_FILE_LINE_TOO_LONG},
        {key + std::string(8192 - 2, '7'), ERR_CONFIG_FILE_LINE_TOO_LONG},
        // The byte-order mark counts in the first line's length.
        {kBom + std::string(8188, ' ') + "\r\n", 0},
        {kBom + std::string(8189, ' ') + "\r\n", ERR_CONFIG_FILE_LINE_TOO_LONG},
        // Line breaks inside quotes belong to the line.
        {"[S]\r\nK= \"" + std::string(4000, 'a') + "\r\n" + std::string(4200, 'b') + "\"\r\n",
         ERR_CONFIG_FILE_LINE_TOO_LONG},
        {"[S]\r\nK= \"" + std::string(4000, 'a') + "\r\n" + std::string(4000, 'b') + "\"\r\n", 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(LoadError(row.text), row.error) << row.text.size();
    Load(rows[0].text);
    EXPECT_EQ(Int("S", "K"), INT_MAX);  // a number of 8189 digits reads as the largest int
}

TEST_F(CLoadConfigTest, AQuotedValueSpansLineBreaks) {
    Load("[S]\r\nK= \"first\r\nsecond\nthird\"\r\nL=5\r\n");
    // The breaks inside the quotes come back as they were, CRLF as CRLF and LF as LF. Finding L
    // afterwards shows that the logical line ended at the closing quote.
    EXPECT_EQ(String("S", "K"), "first\r\nsecond\nthird");
    EXPECT_EQ(Int("S", "L"), 5);
}

TEST_F(CLoadConfigTest, OnlySpacesAreTrimmed) {
    Load("[S]\r\n   A = 1   \r\n\tB=2\r\nC\t=3\r\n     \r\nD=\t4\r\n  [T]  \r\nE=5\r\n");
    EXPECT_EQ(Int("S", "A"), 1);
    EXPECT_EQ(Int("S", "B"), -99);  // a tab-indented key is never found
    EXPECT_EQ(Int("S", "C"), -99);  // a tab before "=" is part of the key
    EXPECT_EQ(Int("S", "D"), 4);    // %d skips the tab
    EXPECT_EQ(Int("T", "E"), 5);    // a header with spaces around it
}

TEST_F(CLoadConfigTest, SectionNamesAreTakenAsWrittenInsideTheBrackets) {
    // Names match with case and inner spaces intact, so " General ", "General" and "general" are
    // three sections. An empty pair of brackets is a section too, with the empty name.
    Load("K=0\r\n[ General ]\r\nK=1\r\n[General]\r\nK=2\r\n[]\r\nK=3\r\n[general]\r\nK=4\r\n");
    EXPECT_EQ(Int(" General ", "K"), 1);
    EXPECT_EQ(Int("General", "K"), 2);
    EXPECT_EQ(Int("", "K"), 3);
    EXPECT_EQ(Int("general", "K"), 4);
    EXPECT_EQ(Int("Nowhere", "K"), -99);
}

TEST_F(CLoadConfigTest, LinesBeforeTheFirstHeaderAreNeverFound) {
    // Reading has no implied [General] section, although the writer starts its files with one.
    Load("K=7\r\nL= \"x\"\r\n[S]\r\n");
    EXPECT_EQ(Int("General", "K"), -99);
    EXPECT_EQ(String("General", "L"), "<default>");
}

TEST_F(CLoadConfigTest, TheFirstSectionAndTheFirstKeyWin) {
    // Lookups stop at the first [USER=ann], so X in the later one is hidden. ListSections does not
    // merge: it appends every match in file order, duplicates included, and keeps what the vector
    // already held.
    Load("[USER=ann]\r\nAdminRight=1\r\nAdminRight=0\r\n[USER=bob]\r\n[USER=ann]\r\nAdminRight=2\r\nX=1\r\n");
    EXPECT_EQ(Int("USER=ann", "AdminRight"), 1);
    EXPECT_EQ(Int("USER=ann", "X"), -99);  // only in the second section of that name
    std::vector<std::string> users = {"kept"};
    config_.ListSections("USER=", users);
    EXPECT_EQ(users, (std::vector<std::string>{"kept", "ann", "bob", "ann"}));
}

TEST_F(CLoadConfigTest, AKeySearchEndsAtTheNextHeader) {
    // Section A is empty. A search that ran past the header of B would wrongly return 1 for it.
    Load("[A]\r\n[B]\r\nK=1\r\n");
    EXPECT_EQ(Int("A", "K"), -99);
    EXPECT_EQ(Int("B", "K"), 1);
}

TEST_F(CLoadConfigTest, IntegersReadWithPercentDSemantics) {
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // decimal digit, so "12abc" gives 12 and "0x10" gives 0. Without a digit at the start the
    // default is stored and the result is 1.
    struct Row {
        const char* value;
        int expected;
        int result;
    } rows[] = {
        {"7", 7, 0},
        {" 7", 7, 0},
        {"12abc", 12, 0},
        {"-3", -3, 0},
        {"+4", 4, 0},
        {"abc", -99, 1},
        {"", -99, 1},
        {"- 5", -99, 1},
        {"\"5\"", -99, 1},
        {"0x10", 0, 0},
        {"-2147483648", INT_MIN, 0},
        {"2147483647", INT_MAX, 0},
    };
    for (const Row& row : rows) {
        Load(std::string("[S]\r\nK=") + row.value + "\r\n");
        config_.SelectSection("S");
        int value = 0;
        EXPECT_EQ(config_.ReadInt("K", value, -99), row.result) << row.value;
        EXPECT_EQ(value, row.expected) << row.value;
    }
}

TEST_F(CLoadConfigTest, StringsAreUnwrappedOnlyWhenQuotedAtBothEnds) {
    // The result tells only whether the key exists: an unquoted value still returns 0 but leaves
    // the output alone. A caller must therefore set its variable beforehand or it keeps an old
    // value.
    struct Row {
        const char* line;
        const char* expected;
        int result;
    } rows[] = {
        {"K= \"bob\"", "bob", 0},
        {"K=\"  spaced  \"", "  spaced  ", 0},
        {"K= bob", "<unchanged>", 0},  // present, not quoted: out left as it was
        {"K= \"bob", "<unchanged>", 0},
        {"K=", "<unchanged>", 0},
        {"K= \"", "", 0},  // one double quote reads as empty
        {"K= \"\"", "", 0},
        {"K= \"say \\\"hi\\\"\"", "say \"hi\"", 0},
        {"K= \"C:\\dir\\n\"", "C:\\dir\\n", 0},  // no escape but backslash-quote
        {"J= \"x\"", "<default>", 1},
    };
    for (const Row& row : rows) {
        // The row has no line end, so these cases also cover a last line that is closed by the end
        // of the file.
        Load(std::string("[S]\r\n") + row.line);
        int found = -1;
        EXPECT_EQ(String("S", "K", 0, &found), row.expected) << row.line;
        EXPECT_EQ(found, row.result) << row.line;
    }
    // The file of the last row is still loaded, and it holds only the key J.
    config_.SelectSection("S");
    std::string value = "x";
    EXPECT_EQ(config_.ReadString("Missing", value), 1);
    EXPECT_EQ(value, "");  // no default given: empty
}

TEST_F(CLoadConfigTest, NumberedKeysMatchAsWholeWords) {
    // The index is appended to the key, and 0 appends nothing. The longer names come first in the
    // file on purpose: a prefix match would return "two" for UserName and "/ten" for
    // FSysMod_Path_1.
    Load(
        "[S]\r\nUserName2= \"two\"\r\nFSysMod_Path_10= \"/ten\"\r\nUserName = \"bare\"\r\nFSysMod_Path_1= \"/one\"\r\n"
        "FSysMod_Path_= \"/zero\"\r\n");
    EXPECT_EQ(String("S", "UserName"), "bare");
    EXPECT_EQ(String("S", "UserName", 2), "two");
    EXPECT_EQ(String("S", "FSysMod_Path_", 1), "/one");
    EXPECT_EQ(String("S", "FSysMod_Path_", 10), "/ten");
    EXPECT_EQ(String("S", "FSysMod_Path_", 0), "/zero");
    EXPECT_EQ(String("S", "FSysMod_Path_", 2), "<default>");
}

TEST_F(CLoadConfigTest, AnEmptyFileHasNoSectionAndMissingFilesCannotBeOpened) {
    EXPECT_EQ(LoadError(""), 0);
    EXPECT_EQ(Int("General", "K"), -99);
    std::vector<std::string> users;
    // The empty prefix matches every section, so an empty list means that the file has none.
    config_.ListSections("", users);
    EXPECT_TRUE(users.empty());

    CLoadConfig other;
    try {
        other.OpenRead(dir_.File("missing.ini"));
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, ERR_CONFIG_CANNOT_OPEN);
    }
    // A folder exists under its name, unlike the missing file, yet it must give the same error.
    std::filesystem::create_directory(dir_.File("folder.ini"));
    try {
        other.OpenRead(dir_.File("folder.ini"));
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, ERR_CONFIG_CANNOT_OPEN);
    }
}

TEST_F(CLoadConfigTest, TheWriterProducesTheDocumentedLines) {
    config_.OpenWrite(path_);
    EXPECT_TRUE(config_.IsWriting());
    config_.SelectSection("HTTPListener");
    config_.WriteInt("AdminRight", 1);
    config_.WriteInt("Value", -5, 3);
    config_.WriteString("FSysMod_Path_", "/", 1);
    int same = 1;
    // The exchange calls skip a value equal to the default passed in, so neither this key nor
    // admin_password appears in the file. DisplayName is given no default and is written even when
    // empty.
    config_.ExchangeInt("AdminRequireLocalConnection", same, 1);
    std::string empty;
    config_.ExchangeString("admin_password", empty, "");
    std::string always;
    config_.ExchangeString("DisplayName", always);
    config_.Save();
    config_.Close();
    // [General] is there without having been selected. Integers follow "=" directly, strings get a
    // space and quotes, and an index is joined to the key, as in Value3.
    EXPECT_EQ(dir_.Read("config.ini"), kBom +
                                           "[General]\r\n[HTTPListener]\r\nAdminRight=1\r\nValue3=-5\r\n"
                                           "FSysMod_Path_1= \"/\"\r\nDisplayName= \"\"\r\n");
}

TEST_F(CLoadConfigTest, WrittenStringsReadBackByteForByte) {
    // The values gather what could upset the quoting: quotes, backslashes at the end with and
    // without spaces, line breaks, and text that looks like a key or a header.
    const std::vector<std::string> values = {
        "",      "plain",        "say \"hi\"",  "\"",         "\"\"",        "C:\\",       "\\",
        "\\\\",  "a\\ ",         "a\\  ",       "trail\\\"",  "\\\"mid\\\"", "  spaces  ", "line\r\nbreak\n",
        "x = y", "[NotAHeader]", "caf\xC3\xA9", "tab\tvalue", "a\\\" b\\",
    };
    config_.OpenWrite(path_);
    config_.SelectSection("USER=ann");
    // Indexes start at 1 because 0 would write the bare key V. The integer and the section that
    // follow must also be found, which fails if one of the strings does not end where it should.
    for (size_t i = 0; i < values.size(); ++i)
        config_.WriteString("V", values[i], static_cast<int>(i) + 1);
    config_.WriteInt("After", 42);
    config_.SelectSection("Next");
    config_.WriteInt("K", 1);
    config_.Save();
    config_.Close();

    config_.OpenRead(path_);
    EXPECT_FALSE(config_.IsWriting());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(String("USER=ann", "V", static_cast<int>(i) + 1), values[i]) << i;
    EXPECT_EQ(Int("USER=ann", "After"), 42);
    EXPECT_EQ(Int("Next", "K"), 1);
    std::vector<std::string> users;
    config_.ListSections("USER=", users);
    EXPECT_EQ(users, std::vector<std::string>{"ann"});
}

// What StringFits accepts is exactly what a save writes and the next load reads back: for
// values at the limit and one byte beyond it, with quotes (escaped on writing) and a trailing
// backslash (one extra space), the prediction matches what OpenRead does with the written file.
TEST_F(CLoadConfigTest, StringFitsPredictsWhetherTheSavedLineReadsBack) {
    const std::string key = "DisplayName";
    // The four bytes are "=", a space and the two quotes. With the limit of 8191 and the 11
    // letters of the key, room is 8191 - 11 - 4 = 8176.
    const size_t room = CLoadConfig::kMaxLineLength - key.size() - 4;  // '= "' and '"'
    struct Case {
        std::string value;
        bool fits;
    };
    const Case cases[] = {
        {std::string(room, 'a'), true},
        {std::string(room + 1, 'a'), false},
        {std::string(room - 2, 'a') + "\"", true},  // the quote is written as two bytes
        {std::string(room - 1, 'a') + "\"", false},
        {std::string(room - 2, 'a') + "\\", true},  // one space follows the backslash
        {std::string(room - 1, 'a') + "\\", false},
        {std::string(9000, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.size());
        EXPECT_EQ(CLoadConfig::StringFits(key.c_str(), c.value), c.fits);
        EXPECT_EQ(CLoadConfig::StringLineLength(key.c_str(), c.value) <= CLoadConfig::kMaxLineLength, c.fits);
        // The value is written whether it fits or not. The writer does not refuse a long line; the
        // error appears only when the file is loaded, which is why callers need StringFits
        // beforehand.
        config_.OpenWrite(path_);
        config_.SelectSection("S");
        config_.WriteString(key.c_str(), c.value);
        config_.Save();
        config_.Close();
        int code = 0;
        try {
            config_.OpenRead(path_);
        } catch (int thrown) {
            code = thrown;
        }
        if (c.fits) {
            ASSERT_EQ(code, 0);
            EXPECT_EQ(String("S", key.c_str()), c.value);
        } else {
            EXPECT_EQ(code, ERR_CONFIG_FILE_LINE_TOO_LONG);
        }
        config_.Close();
    }
    // The index is part of the key: a value that fits with index 1 may not with a long one.
    const std::string edge(CLoadConfig::kMaxLineLength - std::string("FSysMod_Path_1").size() - 4, 'p');
    // With index 1 the line is filled to the last byte; index 10 adds one digit and exceeds the
    // limit by one.
    EXPECT_TRUE(CLoadConfig::StringFits("FSysMod_Path_", edge, 1));
    EXPECT_FALSE(CLoadConfig::StringFits("FSysMod_Path_", edge, 10));
    // A value with a zero byte is refused however short it is.
    EXPECT_FALSE(CLoadConfig::StringFits("K", std::string("a\0b", 3)));
}

// A section name with a line break or a double quote would break its unquoted header line; a
// name that fits is found again by ListSections.
TEST_F(CLoadConfigTest, SectionNameFitsRefusesNamesThatCannotBeFoundAgain) {
    // The two brackets count in the header line, which leaves the limit less 2 for the name.
    const std::string longest(CLoadConfig::kMaxLineLength - 2, 'n');
    EXPECT_TRUE(CLoadConfig::SectionNameFits("USER=Ann B"));
    EXPECT_TRUE(CLoadConfig::SectionNameFits(longest));
    EXPECT_FALSE(CLoadConfig::SectionNameFits(longest + "n"));
    for (const char* bad : {"USER=a\"b", "USER=a\rb", "USER=a\nb"})
        EXPECT_FALSE(CLoadConfig::SectionNameFits(bad)) << bad;
    // What the refusals protect: the quote runs the header on into the following lines, and
    // the user of that section (and of every later one) is lost.
    config_.OpenWrite(path_);
    config_.SelectSection("USER=z");
    config_.WriteString("DisplayName", "z");
    config_.SelectSection("USER=a\"b");
    config_.WriteString("DisplayName", "a\"b");
    config_.SelectSection("USER=y");
    config_.WriteString("DisplayName", "y");
    config_.Save();
    config_.Close();
    config_.OpenRead(path_);
    std::vector<std::string> users;
    config_.ListSections("USER=", users);
    // Only z is listed, since its header stands before the stray quote. USER=y has a valid name
    // and is lost all the same.
    EXPECT_EQ(users, std::vector<std::string>{"z"});
}

// Only a value ending with a backslash (and maybe spaces) gets the extra space; every other
// value is written exactly as given.
TEST_F(CLoadConfigTest, OnlyATrailingBackslashChangesTheWrittenForm) {
    config_.OpenWrite(path_);
    // Without the extra space the backslash would stand before the closing quote and be read as an
    // escaped quote. B ends in a space already but gets one more, because the reader takes one
    // away after a final backslash; C has an x after its backslash and stays as it is.
    config_.WriteString("A", "C:\\");
    config_.WriteString("B", "C:\\ ");
    config_.WriteString("C", "C:\\x ");
    config_.Save();
    config_.Close();
    EXPECT_EQ(dir_.Read("config.ini"), kBom + "[General]\r\nA= \"C:\\ \"\r\nB= \"C:\\  \"\r\nC= \"C:\\x \"\r\n");
}

TEST_F(CLoadConfigTest, ASecondConcurrentSaveFailsAndLeavesTheFirstIntact) {
    dir_.Write("config.ini", "old");
    config_.OpenWrite(path_);
    config_.SelectSection("First");
    CLoadConfig second;
    try {
        // The conflict shows on opening, not on saving, so the second writer learns of it before
        // it has produced anything.
        second.OpenWrite(path_);
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, ERR_CONFIG_CANNOT_OPEN);
    }
    second.Close();
    EXPECT_EQ(dir_.Read("config.ini"), "old");  // nothing touched before Save
    // The target changes here: until Save it keeps its old content, and afterwards it holds the
    // new content alone.
    config_.Save();
    config_.Close();
    EXPECT_EQ(dir_.Read("config.ini"), kBom + "[General]\r\n[First]\r\n");
    // Once the first save is over, the next one works.
    second.OpenWrite(path_);
    second.Save();
    second.Close();
    EXPECT_EQ(dir_.Read("config.ini"), kBom + "[General]\r\n");
}

TEST_F(CLoadConfigTest, NoTemporaryFileIsEverLeftBehind) {
    config_.OpenWrite(path_);
    config_.Close();  // never saved
    EXPECT_TRUE(Files().empty());
    config_.OpenWrite(path_);
    config_.Save();
    // Checked before Close, so it is Save itself that leaves no second file behind.
    EXPECT_EQ(Files(), std::vector<std::string>{"config.ini"});
    config_.Close();
    {
        CLoadConfig unsaved;
        unsaved.OpenWrite(path_);
    }  // the destructor releases it
    EXPECT_EQ(Files(), std::vector<std::string>{"config.ini"});
    config_.OpenWrite(path_);
    config_.OpenRead(path_);  // opening again releases what was held
    EXPECT_EQ(Files(), std::vector<std::string>{"config.ini"});
}

TEST_F(CLoadConfigTest, TheSavedFileIsPrivateToItsOwner) {
    // The old file is first made readable for everyone, so the mode found at the end shows that a
    // save does not take over the earlier permissions.
    dir_.Write("config.ini", "old");
    ::chmod(path_.c_str(), 0644);
    config_.OpenWrite(path_);
    config_.Save();
    config_.Close();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save that is not flushed (frequent small changes) still replaces the file whole, private, and
// leaves no temporary file behind; the file can be saved and read again after it.
TEST_F(CLoadConfigTest, ASaveWithoutFlushReplacesTheFileWhole) {
    dir_.Write("config.ini", "[General]\r\nold=1\r\n");
    config_.OpenWrite(path_);
    config_.WriteInt("count", 7);
    config_.Save(false);
    config_.Close();
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::access((path_ + ".tmp").c_str(), F_OK), 0);
    CLoadConfig reader;
    reader.OpenRead(path_);
    int count = 0;
    int old = 0;
    EXPECT_EQ(reader.ReadInt("count", count, 0), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(reader.ReadInt("old", old, 0), 1);
    config_.OpenWrite(path_);
    config_.Save();
    config_.Close();
}

TEST_F(CLoadConfigTest, AFolderThatCannotHoldTheFileFailsToOpenForWriting) {
    try {
        // The parent folder does not exist and is not created; opening fails at once instead of
        // leaving the error to Save.
        config_.OpenWrite(dir_.File("missing/config.ini"));
        ADD_FAILURE() << "no throw";
    } catch (int code) {
        EXPECT_EQ(code, ERR_CONFIG_CANNOT_OPEN);
    }
    // A failed open must not leave the object in writing mode.
    EXPECT_FALSE(config_.IsWriting());
}

}  // namespace
}  // namespace marlox
