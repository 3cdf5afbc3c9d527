/*
 * Pins down what the built-in messages say and how reports are printed, without loading a language
 * file. Numbers index a catalogue from 0, identifiers name the same entries, and the report
 * functions turn a text and its arguments into one printed line. Reports return 0 when they print
 * and 1 when there is nothing to print. The last test covers the separate range of result codes
 * and their names.
 */
#include "messages/MessageCatalog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "base/ResultCodes.h"
#include "messages/Report.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Starts each test from the English texts, whatever an earlier test in the same process did to the
// global catalogues.
class MessageCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { InitCatalogs(); }
};

TEST_F(MessageCatalogTest, CataloguesHoldTheirCountsAndDistinctIdentifiers) {
    EXPECT_EQ(CoreCatalog.Count(), 25);
    EXPECT_EQ(HttpCatalog.Count(), 11);
    // One set for both catalogues: they read the same language file, where an entry is known by
    // its identifier alone, so a name used in both would be ambiguous. insert gives false in
    // second for a duplicate.
    std::set<std::string> identifiers;
    for (const CMessageCatalog* catalog : {&CoreCatalog, &HttpCatalog}) {
        for (int i = 0; i < catalog->Count(); ++i) {
            ASSERT_NE(catalog->Identifier(i), nullptr);
            EXPECT_TRUE(identifiers.insert(catalog->Identifier(i)).second) << catalog->Identifier(i);
        }
    }
}

TEST_F(MessageCatalogTest, TextsSeenByUsersAreTheEnglishOnes) {
    // The conversions in these texts matter as much as the words, since translations are checked
    // against them. The last row expects an empty string, which EXPECT_STREQ tells apart from a
    // null pointer: the message exists but has no text.
    struct Row {
        const CMessageCatalog* catalog;
        int number;
        const char* identifier;
        const char* text;
    } rows[] = {
        {&CoreCatalog, CoreMsg::ERR_ID_NOT_FOUND, "ERR_ID_NOT_FOUND", "Message identifier %s does not exist"},
        {&CoreCatalog, CoreMsg::ERR_NOT_FOUND, "ERR_NOT_FOUND", "Message number %d does not exist"},
        {&CoreCatalog, CoreMsg::ERR_UNKNOWN_PARAMETER, "ERR_UNKNOWN_PARAMETER", "Unknown command line parameter: %s"},
        {&CoreCatalog, CoreMsg::ERR_CANNOT_LOAD_LANGUAGE_FILE, "ERR_CANNOT_LOAD_LANGUAGE_FILE",
         "Cannot load language file: %s"},
        {&CoreCatalog, CoreMsg::ERR_NOT_INSTALLED_AS_A_SERVICE, "ERR_NOT_INSTALLED_AS_A_SERVICE",
         "Marlox Server must be installed as a service before it can be launched as a service"},
        {&CoreCatalog, CoreMsg::ERR_OPENSSLINITIALIZATION_FAILED, "ERR_OPENSSLINITIALIZATION_FAILED",
         "OPENSSL initialization failed"},
        {&HttpCatalog, HttpMsg::ERR_NO_CONFIG_FILE, "ERR_NO_CONFIG_FILE", "No config file found."},
        {&HttpCatalog, HttpMsg::ERR_HTTP_FLASH_UPLOAD, "ERR_HTTP_FLASH_UPLOAD",
         "Error while receiving a flash upload."},
        {&HttpCatalog, HttpMsg::ERR_HTTP_WRITE_ERROR, "ERR_HTTP_WRITE_ERROR", ""},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(row.catalog->Identifier(row.number), row.identifier);
        EXPECT_STREQ(row.catalog->GetMessage(row.number), row.text);
    }
}

TEST_F(MessageCatalogTest, OutOfRangeNumbersReportMessageFiveAndGiveNoText) {
    // CoreCatalog has 25 messages, numbered 0 to 24, so 25 is the first number past the end.
    for (int number : {25, -1, static_cast<int>(ERR_WSAVERNOTSUPPORTED)}) {
        test::CaptureStdout capture;
        EXPECT_EQ(CoreCatalog.GetMessage(number), nullptr);
        EXPECT_EQ(capture.Take(), "Message number " + std::to_string(number) + " does not exist\n");
    }
    test::CaptureStdout capture;
    // HttpCatalog ends at 10, and its report uses the same wording as that of CoreCatalog.
    EXPECT_EQ(HttpCatalog.GetMessage(11), nullptr);
    EXPECT_EQ(capture.Take(), "Message number 11 does not exist\n");
}

TEST_F(MessageCatalogTest, ReportingFormatsTheMessageWithItsArgumentsAndALineFeed) {
    test::CaptureStdout capture;
    EXPECT_EQ(ReportMessage(CoreCatalog, CoreMsg::ERR_UNKNOWN_PARAMETER, "--frobnicate"), 0);
    EXPECT_EQ(ReportMessage(CoreCatalog, CoreMsg::ERR_NOT_FOUND, -7), 0);
    EXPECT_EQ(capture.Take(), "Unknown command line parameter: --frobnicate\nMessage number -7 does not exist\n");
}

TEST_F(MessageCatalogTest, AnEmptyTextOrAMissingMessageReportsNothing) {
    test::CaptureStdout capture;
    // This message exists but its text is empty, so not even a line feed is printed, and the
    // result is 1.
    EXPECT_EQ(ReportMessage(HttpCatalog, HttpMsg::ERR_HTTP_SEND_HEADER_FAIL), 1);
    EXPECT_EQ(ReportError(nullptr), 1);
    EXPECT_EQ(capture.Take(), "");
}

TEST_F(MessageCatalogTest, TheFormattedTextIsUsedOnceAsAFormat) {
    test::CaptureStdout capture;
    // The conversions inside the argument must come out unchanged. If the finished text served as
    // a format again, %s and %n would use arguments that were never passed.
    ReportMessage(CoreCatalog, CoreMsg::ERR_UNKNOWN_PARAMETER, "%s%n%d");
    EXPECT_EQ(capture.Take(), "Unknown command line parameter: %s%n%d\n");
}

TEST_F(MessageCatalogTest, ALongReportIsCutAt64KiBWithItsLineFeed) {
    std::string argument(100000, 'x');
    test::CaptureStdout capture;
    EXPECT_EQ(ReportError("%s", argument.c_str()), 0);
    std::string text = capture.Take();
    // 65535 bytes in all: 65534 of the 100000 x and the line feed, which is kept although the text
    // is cut. A cut report still returns 0.
    ASSERT_EQ(text.size(), 64u * 1024 - 1);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find_first_not_of('x'), text.size() - 1);
}

TEST_F(MessageCatalogTest, SystemTextIsTheErrnoTextWithItsLineFeed) {
    test::CaptureStdout capture;
    // The error number is passed in, so the text does not depend on the current value of errno.
    EXPECT_EQ(ReportSystemError(REPORT_SYSTEM_TEXT, EACCES), 0);
    EXPECT_EQ(capture.Take(), std::string(std::strerror(EACCES)) + "\n");
}

TEST_F(MessageCatalogTest, ResultCodesRunFromTwoToTheTwentyFourthPlusOne) {
    // The values are fixed as numbers, so a code inserted or removed in the middle shifts the
    // later ones and fails here. 16777216 is 2^24; the names run from 2^24 + 1 to 2^24 + 29, and
    // the numbers just outside on both sides give a null pointer.
    EXPECT_EQ(ERR_UNICODE_TRANSLATION, 16777217);
    EXPECT_EQ(ERR_CONFIG_FILE_LINE_TOO_LONG, 16777229);
    EXPECT_EQ(ERR_CONFIG_CANNOT_OPEN, 16777231);
    EXPECT_EQ(ERR_SSL_SOCKET_CLOSED, 16777245);
    EXPECT_STREQ(ResultName(16777224), "ERR_CANNOT_FIND_GET_MODULE_INFO");
    EXPECT_STREQ(ResultName(16777239), "ERR_PORT_ALREADY_USED");
    EXPECT_EQ(ResultName(16777246), nullptr);
    EXPECT_EQ(ResultName(16777216), nullptr);
}

}  // namespace
}  // namespace marlox
