/*
 * Checks the shell's command line, help text, admin URL and address lines. ParseCommandLine
 * answers in three places: its result, standard output and the global g_shell. The fixture's Parse
 * therefore returns the result, keeps the output in printed_ and leaves the options in g_shell for
 * the test to read. The lenient pass skips unknown arguments silently, while the strict one ends
 * with 9 and a message; an option that lacks its value gives 10 in both.
 */
#include "shell/Shell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/MessageCatalog.h"
#include "shell/Modules.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

class ParseCommandLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitCatalogs();
        // g_shell outlives a test, so without this a test would start with the options left by an
        // earlier one in the same process.
        g_shell = ShellState{};
        // CTest runs every test in a process of its own; run together with the module tests,
        // the handlers those register would accept the unknown arguments below.
        if (HandlerCount() != 0)
            GTEST_SKIP() << "module handlers registered by an earlier test in this process";
    }
    // The argv pointers refer to the strings of the local arguments vector, so the program name
    // has to be inserted before they are taken: the insertion moves the strings. The count
    // includes the program but not the closing null: {"-l", "x"} gives a count of 3 and four
    // pointers.
    int Parse(std::vector<std::string> arguments, bool lenient) {
        arguments.insert(arguments.begin(), "marlox-server");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        test::CaptureStdout capture;
        int result = ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), lenient);
        // Replaces the text of the previous call, so printed_ belongs to the latest Parse only.
        printed_ = capture.Take();
        return result;
    }
    std::string printed_;
};

// Each row runs through both passes, and the lenient one must print nothing even when it fails.
// For {"--frobnicate", "-l"} the lenient pass skips the first argument and returns 10 because -l
// has no value, whereas the strict pass already returns 9 for the first. In {"-l", "French",
// "--plugin"} the language takes French, and the 10 comes from --plugin.
TEST_F(ParseCommandLineTest, ResultsOfBothPasses) {
    struct Row {
        std::vector<std::string> arguments;
        int lenient;
        int strict;
        const char* printed;  // by the strict pass
    } rows[] = {
        {{}, 0, 0, ""},
        {{"-s", "--service", "-i", "--install", "-a", "--admin_console"}, 0, 0, ""},
        {{"--frobnicate"}, 0, 9, "Unknown command line parameter: --frobnicate\n"},
        {{"-l"}, 10, 10, ""},
        {{"--language"}, 10, 10, ""},
        {{"-p"}, 10, 10, ""},
        {{"--plugin"}, 10, 10, ""},
        {{"--frobnicate", "-l"}, 10, 9, "Unknown command line parameter: --frobnicate\n"},
        {{"-l", "French", "--plugin"}, 10, 10, ""},
        {{"-lFrench"}, 0, 9, "Unknown command line parameter: -lFrench\n"},
        {{"--language=French"}, 0, 9, "Unknown command line parameter: --language=French\n"},
        {{"-S"}, 0, 9, "Unknown command line parameter: -S\n"},
        {{"-l", "--frobnicate"}, 0, 0, ""},  // a value is consumed whatever it looks like
        {{""}, 0, 9, "Unknown command line parameter: \n"},
        {{"-h", "--help", "--version"}, 0, 0, ""},
        {{"-u", "ann", "--user", "bob", "-w", "/srv/a", "--writable", "/srv/b"}, 0, 0, ""},
        {{"-u"}, 10, 10, ""},
        {{"--user"}, 10, 10, ""},
        {{"-w"}, 10, 10, ""},
        {{"--writable"}, 10, 10, ""},
        {{"-v"}, 0, 9, "Unknown command line parameter: -v\n"},
        {{"-version"}, 0, 9, "Unknown command line parameter: -version\n"},
        {{"--Help"}, 0, 9, "Unknown command line parameter: --Help\n"},
        {{"-H"}, 0, 9, "Unknown command line parameter: -H\n"},
    };
    for (const Row& row : rows) {
        // Joins the arguments so that a failure names its row.
        std::string label;
        for (const std::string& argument : row.arguments)
            label += argument + " ";
        EXPECT_EQ(Parse(row.arguments, true), row.lenient) << label;
        EXPECT_EQ(printed_, "") << label;
        EXPECT_EQ(Parse(row.arguments, false), row.strict) << label;
        EXPECT_EQ(printed_, row.printed) << label;
    }
}

// Short and long spellings feed the same field. Plug-ins add up in the order given, while a second
// language replaces the first: a.so and b.so both stay, but only German is left of French and
// German.
TEST_F(ParseCommandLineTest, OptionsSetTheirFlagsAndValues) {
    ASSERT_EQ(Parse({"-p", "a.so", "-l", "French", "--plugin", "b.so", "--language", "German", "-s", "-a"}, false), 0);
    EXPECT_EQ(g_shell.pluginPaths, (std::vector<std::string>{"a.so", "b.so"}));
    EXPECT_EQ(g_shell.languageName, "German");
    EXPECT_TRUE(g_shell.serviceRequested);
    EXPECT_TRUE(g_shell.adminConsoleRequested);
    EXPECT_FALSE(g_shell.installRequested);
    // Each pass starts again from no service request and no module.
    ASSERT_EQ(Parse({"-l", "-s"}, false), 0);
    EXPECT_FALSE(g_shell.serviceRequested);
    EXPECT_TRUE(g_shell.pluginPaths.empty());
    // The -l option took "-s" as its value, so it became the language name and requested no
    // service.
    EXPECT_EQ(g_shell.languageName, "-s");
}

TEST_F(ParseCommandLineTest, HelpVersionAndServiceOptionsSetTheirFields) {
    ASSERT_EQ(Parse({"--help"}, false), 0);
    EXPECT_TRUE(g_shell.helpRequested);
    EXPECT_FALSE(g_shell.versionRequested);
    // Cleared between the calls so that a flag found set can only come from the Parse that
    // follows.
    g_shell = ShellState{};
    ASSERT_EQ(Parse({"--version"}, false), 0);
    EXPECT_TRUE(g_shell.versionRequested);
    EXPECT_FALSE(g_shell.helpRequested);
    g_shell = ShellState{};
    ASSERT_EQ(Parse({"-h"}, false), 0);
    EXPECT_TRUE(g_shell.helpRequested);

    // The lenient pass stores values as well. The second account, bob, replaces ann, while both
    // writable paths are kept in order.
    ASSERT_EQ(Parse({"-i", "-u", "ann", "-w", "/srv/a", "--user", "bob", "--writable", "/media/b"}, true), 0);
    EXPECT_EQ(g_shell.serviceAccount, "bob");  // the last one counts
    EXPECT_EQ(g_shell.writablePaths, (std::vector<std::string>{"/srv/a", "/media/b"}));
    // Each pass starts again from no writable path.
    ASSERT_EQ(Parse({"-i"}, true), 0);
    EXPECT_TRUE(g_shell.writablePaths.empty());
}

// The help names every option the command line accepts, and nothing it would refuse.
TEST_F(ParseCommandLineTest, TheHelpListsEveryOption) {
    const std::string help = HelpText();
    const char* flags[] = {"-s", "--service", "-i", "--install", "-a", "--admin_console", "-h", "--help", "--version"};
    for (const char* flag : flags) {
        EXPECT_EQ(Parse({flag}, false), 0) << flag;
        // The help is expected to show a short option followed by a comma and a long one followed
        // by a space, so the search is for " -s," or " --service ". The second character tells the
        // two forms apart, and the closing character keeps an option from matching the beginning
        // of a longer one.
        EXPECT_NE(help.find(std::string(" ") + flag + (flag[1] == '-' ? " " : ",")), std::string::npos) << flag;
    }
    const char* valued[] = {"-l", "--language", "-p", "--plugin", "-u", "--user", "-w", "--writable"};
    for (const char* option : valued) {
        // These options need a value; without the "x" the strict pass would return 10.
        EXPECT_EQ(Parse({option, "x"}, false), 0) << option;
        EXPECT_NE(help.find(std::string(" ") + option + (option[1] == '-' ? " " : ",")), std::string::npos) << option;
    }
    EXPECT_EQ(help.find("--frobnicate"), std::string::npos);
    EXPECT_EQ(help.back(), '\n');
}

TEST_F(ParseCommandLineTest, TheAdminUrlIsEmptyWithoutAListener) { EXPECT_EQ(BuildAdminUrl(), ""); }

TEST(AddressLinesTest, OneLinePerAddressToOpen) {
    struct Row {
        AddressesToOpen addresses;
        std::vector<std::string> lines;
    } rows[] = {
        {{3334, "http://localhost:3334/?action=admin", {}, ""},
         {"Marlox Server 0.4 is listening on port 3334.",
          "Administration, on this machine only: http://localhost:3334/?action=admin"}},
        {{3334, "http://localhost:3334/?action=admin", {"192.168.1.20", "10.0.0.7"}, "203.0.113.9"},
         {"Marlox Server 0.4 is listening on port 3334.",
          "Administration, on this machine only: http://localhost:3334/?action=admin",
          "Address for your local network: http://192.168.1.20:3334/",
          "Address for your local network: http://10.0.0.7:3334/",
          "Address from the internet: http://203.0.113.9:3334/"}},
        {{80, "http://localhost/?action=admin", {"192.168.1.20"}, ""},
         {"Marlox Server 0.4 is listening on port 80.",
          "Administration, on this machine only: http://localhost/?action=admin",
          "Address for your local network: http://192.168.1.20/"}},
        {{8080, "http://localhost:8080/?action=admin", {}, "198.51.100.4"},
         {"Marlox Server 0.4 is listening on port 8080.",
          "Administration, on this machine only: http://localhost:8080/?action=admin",
          "Address from the internet: http://198.51.100.4:8080/"}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AddressLines(row.addresses), row.lines) << row.addresses.port;
}

}  // namespace
}  // namespace marlox
