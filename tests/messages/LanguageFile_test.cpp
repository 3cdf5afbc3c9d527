/*
 * Tests how translations are read from language files into the two global message catalogues. A
 * typical test writes a file under language/, loads it, then checks the return value, what was
 * printed and the text the catalogue now gives. Loading goes either through one catalogue or
 * through LoadLanguageIntoCatalogs, which fills both. Results seen here are 0 for a finished load,
 * even when single entries were refused, 11 for a file that cannot be loaded and 12 for a name
 * that is too long. As the catalogues outlive a test, the fixture sets them up before each one and
 * clears their translations afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "messages/MessageCatalog.h"
#include "messages/Report.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Every test runs in a fresh current directory with the English catalogues.
class LanguageFileTest : public ::testing::Test {
protected:
    void SetUp() override { InitCatalogs(); }
    // Both catalogues are globals, so a translation left behind would show up in whatever test
    // runs next in the same process.
    void TearDown() override {
        CoreCatalog.ClearTranslations();
        HttpCatalog.ClearTranslations();
    }
    // Loads language/<name>.txt holding content into CoreCatalog; returns what was printed.
    std::string LoadCore(const std::string& content, int expected = 0) {
        // The file is written before the capture starts, so the returned text holds only what the
        // load prints. Each call replaces Test.txt.
        dir_.Write("language/Test.txt", content);
        test::CaptureStdout capture;
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_EQ(CoreCatalog.LoadLanguage("Test"), expected);
        return capture.Take();
    }
    const char* Core(int number) { return CoreCatalog.GetMessage(number); }

    // As a member it exists before SetUp and goes after TearDown, so the folder is there for each
    // load. The tests rely on it being the current directory, because the catalogues look for
    // language/ by a relative path.
    test::TempDir dir_{true};
};

TEST_F(LanguageFileTest, EntriesAreFoundWhateverTheWhiteSpaceAroundTheEqualsSign) {
    const char* files[] = {
        "ERR_UNKNOWN_PARAMETER=\"Inconnu : %s\"",
        "ERR_UNKNOWN_PARAMETER = \"Inconnu : %s\"",
        "ERR_UNKNOWN_PARAMETER\t=\t\"Inconnu : %s\"",
        "ERR_UNKNOWN_PARAMETER\r\n=\r\n\"Inconnu : %s\"\r\n",
        "ERR_UNKNOWN_PARAMETER =\n    \"Inconnu : %s\"",
        "# a comment line\n[heading]\nERR_UNKNOWN_PARAMETER = \"Inconnu : %s\" trailing words\n",
        "ERR_ID_NOT_FOUND = no quotes here\nERR_UNKNOWN_PARAMETER = \"Inconnu : %s\"",
    };
    for (const char* file : files) {
        EXPECT_EQ(LoadCore(file), "") << file;
        EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "Inconnu : %s") << file;
        // In the last file this identifier has a value without quotes. That entry is skipped
        // without a report, its English text stays, and the entry on the next line is still found.
        EXPECT_STREQ(Core(CoreMsg::ERR_ID_NOT_FOUND), "Message identifier %s does not exist") << file;
        test::CaptureStdout capture;
        // Shows the translation in use: the argument replaces %s and the report ends with a line
        // feed that the file's text does not contain.
        ReportMessage(CoreCatalog, CoreMsg::ERR_UNKNOWN_PARAMETER, "--x");
        EXPECT_EQ(capture.Take(), "Inconnu : --x\n");
    }
}

TEST_F(LanguageFileTest, AQuotedTextKeepsItsLineBreaksAndMayBeEmpty) {
    // The text runs to the closing quote, so the CR and LF inside it are kept byte for byte. An
    // empty text is a real translation, not a missing one.
    LoadCore("ERR_LAUNCH_SERVICE = \"first line\r\nsecond line\"\nVERSION = \"\"");
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "first line\r\nsecond line");
    EXPECT_STREQ(Core(CoreMsg::VERSION), "");
}

TEST_F(LanguageFileTest, TheLaterEntryForAnIdentifierWins) {
    LoadCore("ERR_UNKNOWN_PARAMETER = \"one %s\"\nERR_UNKNOWN_PARAMETER = \"two %s\"\n");
    EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "two %s");
}

// Identifiers are case-sensitive, so the lower-case spelling is reported as unknown and its text
// does not replace the one loaded just before. Reports come in the order of the file.
TEST_F(LanguageFileTest, AnUnknownIdentifierIsReportedAndLoadingGoesOn) {
    std::string printed =
        LoadCore("NO_SUCH_MESSAGE = \"x\"\nERR_LAUNCH_SERVICE = \"lancement\"\nerr_launch_service = \"y\"");
    EXPECT_EQ(printed,
              "Message identifier NO_SUCH_MESSAGE does not exist\n"
              "Message identifier err_launch_service does not exist\n");
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
}

// Both catalogues read the same file: each takes its own entries and leaves the other's alone
// without a report, whichever way the file is loaded.
TEST_F(LanguageFileTest, EachCatalogueIgnoresTheOtherCataloguesIdentifiers) {
    dir_.Write("language/Both.txt",
               "ERR_UNKNOWN_PARAMETER = \"Inconnu : %s\"\nERR_NO_CONFIG_FILE = \"Pas de fichier.\"\n");
    {
        // The block ends this capture before the second one in this test begins.
        test::CaptureStdout capture;
        EXPECT_EQ(CoreCatalog.LoadLanguage("Both"), 0);
        EXPECT_EQ(HttpCatalog.LoadLanguage("Both"), 0);
        EXPECT_EQ(capture.Take(), "");
    }
    EXPECT_STREQ(HttpCatalog.GetMessage(HttpMsg::ERR_NO_CONFIG_FILE), "Pas de fichier.");
    EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "Inconnu : %s");

    // Sets the catalogues up again, so that the combined load is judged on its own and not on what
    // the two single loads left.
    InitCatalogs();
    test::CaptureStdout capture;
    EXPECT_EQ(LoadLanguageIntoCatalogs("Both"), 0);
    EXPECT_EQ(capture.Take(), "");
    EXPECT_STREQ(HttpCatalog.GetMessage(HttpMsg::ERR_NO_CONFIG_FILE), "Pas de fichier.");
    EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "Inconnu : %s");
}

// Loaded into both catalogues at once, every fault of the file is reported once: an identifier
// that neither catalogue has, a missing file, a name that is too long, a refused translation.
TEST_F(LanguageFileTest, LoadingIntoBothCataloguesReportsEachFaultOnce) {
    // Unknown identifiers and refused translations are printed but still give 0, while a missing
    // file and an empty one both give 11 with the same message. An empty name loads nothing,
    // prints nothing and gives 0.
    struct Row {
        const char* name;
        const char* content;  // nullptr: no file
        int result;
        std::string printed;
    } rows[] = {
        {"Mixed", "NO_SUCH_MESSAGE = \"x\"\nERR_NO_CONFIG_FILE = \"Rien.\"\nERR_LAUNCH_SERVICE = \"lancement\"\n", 0,
         "Message identifier NO_SUCH_MESSAGE does not exist\n"},
        {"Nowhere", nullptr, 11, "Cannot load language file: language/Nowhere.txt\n"},
        {"Empty", "", 11, "Cannot load language file: language/Empty.txt\n"},
        {"Wrong", "ERR_NO_CONFIG_FILE = \"%s\"\n", 0, "The syntax in ERR_NO_CONFIG_FILE message file is incorrect\n"},
        {"", nullptr, 0, ""},
    };
    for (const Row& row : rows) {
        InitCatalogs();
        if (row.content != nullptr)
            dir_.Write(std::string("language/") + row.name + ".txt", row.content);
        test::CaptureStdout capture;
        EXPECT_EQ(LoadLanguageIntoCatalogs(row.name), row.result) << row.name;
        EXPECT_EQ(capture.Take(), row.printed) << row.name;
    }
    InitCatalogs();
    // Puts a known translation into each catalogue first, so that the checks after the refused
    // name can tell whether either was touched.
    ASSERT_EQ(LoadLanguageIntoCatalogs("Mixed"), 0);
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
    EXPECT_STREQ(HttpCatalog.GetMessage(HttpMsg::ERR_NO_CONFIG_FILE), "Rien.");
    const std::string tooLong(100, 'a');
    test::CaptureStdout capture;
    EXPECT_EQ(LoadLanguageIntoCatalogs(tooLong.c_str()), 12);
    EXPECT_EQ(capture.Take(), "Invalid language given: " + tooLong + "\n");
    // A refused name leaves the translations of both catalogues as they were.
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
    EXPECT_STREQ(HttpCatalog.GetMessage(HttpMsg::ERR_NO_CONFIG_FILE), "Rien.");
}

// A load that ends with 11 does not keep the earlier language: the translation made just before is
// gone and the English text is back. This differs from a name refused with 12, which changes
// nothing.
TEST_F(LanguageFileTest, AMissingOrEmptyFileReportsMessageElevenAndRestoresEnglish) {
    LoadCore("ERR_LAUNCH_SERVICE = \"lancement\"");
    ASSERT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
    {
        test::CaptureStdout capture;
        EXPECT_EQ(CoreCatalog.LoadLanguage("Nowhere"), 11);
        EXPECT_EQ(capture.Take(), "Cannot load language file: language/Nowhere.txt\n");
    }
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "Marlox Server could not be launched as a service.");

    LoadCore("ERR_LAUNCH_SERVICE = \"lancement\"");
    // The file exists this time but has no bytes, and gets the same result as a missing one.
    EXPECT_EQ(LoadCore("", 11), "Cannot load language file: language/Test.txt\n");
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "Marlox Server could not be launched as a service.");
}

TEST_F(LanguageFileTest, AFolderInPlaceOfTheFileCannotBeLoaded) {
    // Writing a file below it makes Folder.txt a directory. On some systems, Linux among them, a
    // directory can be opened for reading and fails only at the first read, so a successful open
    // proves nothing.
    dir_.Write("language/Folder.txt/inside", "x");
    test::CaptureStdout capture;
    EXPECT_EQ(CoreCatalog.LoadLanguage("Folder"), 11);
    EXPECT_EQ(capture.Take(), "Cannot load language file: language/Folder.txt\n");
}

TEST_F(LanguageFileTest, NamesOfAHundredBytesOrMoreAreRefusedWithoutTouchingTranslations) {
    LoadCore("ERR_LAUNCH_SERVICE = \"lancement\"");
    const std::string tooLong(100, 'a');
    {
        test::CaptureStdout capture;
        EXPECT_EQ(CoreCatalog.LoadLanguage(tooLong.c_str()), 12);
        EXPECT_EQ(capture.Take(), "Invalid language given: " + tooLong + "\n");
    }
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
    // 99 bytes is the longest name accepted. It gets as far as looking for the file and so gives
    // 11, not 12, and the message must show the whole name uncut.
    const std::string longest(99, 'a');
    test::CaptureStdout capture;
    EXPECT_EQ(CoreCatalog.LoadLanguage(longest.c_str()), 11);
    EXPECT_EQ(capture.Take(), "Cannot load language file: language/" + longest + ".txt\n");
}

// A null or empty name means no language was asked for: the result is 0 and the translations
// already loaded stay.
TEST_F(LanguageFileTest, ANullOrEmptyNameDoesNothing) {
    LoadCore("ERR_LAUNCH_SERVICE = \"lancement\"");
    test::CaptureStdout capture;
    EXPECT_EQ(CoreCatalog.LoadLanguage(nullptr), 0);
    EXPECT_EQ(CoreCatalog.LoadLanguage(""), 0);
    EXPECT_EQ(capture.Take(), "");
    EXPECT_STREQ(Core(CoreMsg::ERR_LAUNCH_SERVICE), "lancement");
}

// A translation must consume the same arguments as the English text, or the report that uses
// it would read the wrong arguments.
TEST_F(LanguageFileTest, ATranslationWithOtherConversionsIsRefusedAndReported) {
    // Flags, width and %% may differ, since %-20s still takes one string and %% takes nothing.
    // Refused are a missing or additional conversion, another type or length such as %d or %ls,
    // the * that takes an int of its own, numbered arguments, %n and an unfinished %. The match is
    // on the conversion itself, not just the argument type: %i is refused for %d although both
    // take an int. A stray % is refused even in VERSION, whose English text takes no arguments.
    struct Row {
        const char* identifier;
        int number;
        const char* text;
        bool accepted;
    } rows[] = {
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %s", true},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "%-20s : inconnu a 100%%", true},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %d", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %s %s", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %%s", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %ls", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %*s", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %1$s", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %s%n", false},
        {"ERR_UNKNOWN_PARAMETER", CoreMsg::ERR_UNKNOWN_PARAMETER, "Inconnu : %", false},
        {"ERR_NOT_FOUND", CoreMsg::ERR_NOT_FOUND, "Numero %d inconnu", true},
        {"ERR_NOT_FOUND", CoreMsg::ERR_NOT_FOUND, "Numero %i inconnu", false},
        {"ERR_NOT_FOUND", CoreMsg::ERR_NOT_FOUND, "Numero %s inconnu", false},
        {"ERR_NOT_FOUND", CoreMsg::ERR_NOT_FOUND, "Numero %lld inconnu", false},
        {"ERR_LAUNCH_SERVICE", CoreMsg::ERR_LAUNCH_SERVICE, "Pas de service pour %s", false},
        {"VERSION", CoreMsg::VERSION, " 0.4 (100 %)", false},
    };
    for (const Row& row : rows) {
        InitCatalogs();
        // Copied into a string before the load, so the later comparison does not depend on a
        // pointer obtained before the catalogue changed.
        const std::string english = Core(row.number);
        std::string printed = LoadCore(std::string(row.identifier) + " = \"" + row.text + "\"");
        if (row.accepted) {
            EXPECT_EQ(printed, "") << row.text;
            EXPECT_STREQ(Core(row.number), row.text);
        } else {
            EXPECT_EQ(printed, std::string("The syntax in ") + row.identifier + " message file is incorrect\n")
                << row.text;
            EXPECT_EQ(Core(row.number), english) << row.text;
        }
    }
    // A NUL byte inside the text would cut it where it is shown, before its conversion.
    InitCatalogs();
    const std::string english = Core(CoreMsg::ERR_UNKNOWN_PARAMETER);
    // The NUL is added as a char to a std::string; written inside a plain literal, it would end
    // the text when converted to one.
    EXPECT_EQ(LoadCore(std::string("ERR_UNKNOWN_PARAMETER = \"Inconnu") + '\0' + " : %s\""),
              "The syntax in ERR_UNKNOWN_PARAMETER message file is incorrect\n");
    EXPECT_EQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), english);
}

// ERR_NOT_FOUND appears twice. The first entry is refused for its %s and reported, yet the later
// one with %d is still taken, so a refusal does not block the identifier for the rest of the file.
TEST_F(LanguageFileTest, ARefusedEntryDoesNotStopTheOthers) {
    std::string printed =
        LoadCore("ERR_NOT_FOUND = \"%s\"\nERR_UNKNOWN_PARAMETER = \"Inconnu : %s\"\nERR_NOT_FOUND = \"Numero %d\"\n");
    EXPECT_EQ(printed, "The syntax in ERR_NOT_FOUND message file is incorrect\n");
    EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "Inconnu : %s");
    EXPECT_STREQ(Core(CoreMsg::ERR_NOT_FOUND), "Numero %d");
}

// The French file shipped with the server translates every message of both catalogues and
// every translation is accepted: loading it prints nothing, one catalogue at a time or both
// at once.
TEST_F(LanguageFileTest, TheShippedFrenchFileTranslatesEveryMessage) {
    std::string source = MARLOX_SOURCE_DIR "/language/French.txt";
    std::string copy = dir_.File("language/French.txt");
    // Writes an empty placeholder so that the language folder exists, because an ofstream does not
    // create folders. The copy below then truncates it and fills it.
    dir_.Write("language/French.txt", "");
    {
        // Binary mode on both sides keeps line ends and accented letters exactly as shipped. The
        // block closes the output stream, and so flushes it, before the file is loaded.
        std::ifstream in(source, std::ios::binary);
        ASSERT_TRUE(in.good()) << source;
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    {
        test::CaptureStdout capture;
        ASSERT_EQ(CoreCatalog.LoadLanguage("French"), 0);
        ASSERT_EQ(HttpCatalog.LoadLanguage("French"), 0);
        EXPECT_EQ(capture.Take(), "");
    }
    InitCatalogs();
    test::CaptureStdout capture;
    ASSERT_EQ(LoadLanguageIntoCatalogs("French"), 0);
    EXPECT_EQ(capture.Take(), "");

    // BuiltInText still gives the English after a load, while GetMessage gives the text in force,
    // so comparing them by the same number finds messages that were left untranslated.
    for (const CMessageCatalog* catalog : {&CoreCatalog, &HttpCatalog}) {
        for (int i = 0; i < catalog->Count(); ++i) {
            std::string english = catalog->BuiltInText(i);
            std::string french = catalog->GetMessage(i);
            if (english.empty() || i <= CoreMsg::VERSION)
                continue;  // empty texts and the product name and version stay as they are
            // An entry absent from the file prints nothing on loading, so the empty captures above
            // could not reveal it; this comparison does.
            EXPECT_NE(french, english) << catalog->Identifier(i);
        }
    }
    EXPECT_STREQ(Core(CoreMsg::ERR_UNKNOWN_PARAMETER), "Paramètre de ligne de commande inconnu : %s");
}

}  // namespace
}  // namespace marlox
