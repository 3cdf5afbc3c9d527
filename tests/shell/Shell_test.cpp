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
        g_shell = ShellState{};
        // CTest runs every test in a process of its own; run together with the module tests,
        // the handlers those register would accept the unknown arguments below.
        if (HandlerCount() != 0)
            GTEST_SKIP() << "module handlers registered by an earlier test in this process";
    }
    int Parse(std::vector<std::string> arguments, bool lenient) {
        arguments.insert(arguments.begin(), "marlox-server");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        test::CaptureStdout capture;
        int result = ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), lenient);
        printed_ = capture.Take();
        return result;
    }
    std::string printed_;
};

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
    };
    for (const Row& row : rows) {
        std::string label;
        for (const std::string& argument : row.arguments)
            label += argument + " ";
        EXPECT_EQ(Parse(row.arguments, true), row.lenient) << label;
        EXPECT_EQ(printed_, "") << label;
        EXPECT_EQ(Parse(row.arguments, false), row.strict) << label;
        EXPECT_EQ(printed_, row.printed) << label;
    }
}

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
    EXPECT_EQ(g_shell.languageName, "-s");
}

TEST_F(ParseCommandLineTest, TheAdminUrlIsEmptyWithoutAListener) { EXPECT_EQ(BuildAdminUrl(), ""); }

}  // namespace
}  // namespace marlox
