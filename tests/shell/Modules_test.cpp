#include "shell/Modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "messages/MessageCatalog.h"
#include "shell/Shell.h"
#include "tests/support/TestSupport.h"

namespace marlox {
namespace {

// Each test runs in its own process (one CTest entry per test), so the handler table starts
// empty; the tests still count from HandlerCount() so that they also pass when run together.
class ModulesTest : public ::testing::Test {
protected:
    void SetUp() override { InitCatalogs(); }

    // ParseCommandLine over the given arguments (argument 0 is the program).
    static int Parse(std::vector<std::string> arguments, bool lenient, std::string* printed = nullptr) {
        arguments.insert(arguments.begin(), "marlox-server");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        test::CaptureStdout capture;
        int result = ParseCommandLine(static_cast<int>(arguments.size()), argv.data(), lenient);
        std::string text = capture.Take();
        if (printed != nullptr)
            *printed = text;
        return result;
    }
};

int Decline(int index, char**) { return index; }
int AcceptAnything(int index, char**) { return index + 5; }

TEST_F(ModulesTest, AModuleHandlerMakesItsArgumentPassTheStrictPass) {
    std::string printed;
    EXPECT_EQ(Parse({"--foo"}, false, &printed), 9);
    EXPECT_EQ(printed, "Unknown command line parameter: --foo\n");

    const int before = HandlerCount();
    ASSERT_EQ(LoadModule(MARLOX_MODULE_ACCEPT_FOO), 0);
    EXPECT_EQ(HandlerCount(), before + 1);
    EXPECT_EQ(Parse({"--foo", "-l", "x", "--foo"}, false, &printed), 0);
    EXPECT_EQ(printed, "");
    // The shell moves one argument at a time: a value after --foo is offered on its own.
    EXPECT_EQ(Parse({"--foo", "value"}, false, &printed), 9);
    EXPECT_EQ(printed, "Unknown command line parameter: value\n");
}

TEST_F(ModulesTest, HandlersAreOfferedInRegistrationOrderUntilOneAccepts) {
    ASSERT_EQ(RegisterCommandLineHandler(&Decline), 0);
    EXPECT_EQ(Parse({"--bar"}, false), 9);
    ASSERT_EQ(RegisterCommandLineHandler(&AcceptAnything), 0);
    // A result far beyond the index does not make the pass skip the next arguments.
    char program[] = "marlox-server";
    char bar[] = "--bar";
    char* argv[] = {program, bar, nullptr};
    EXPECT_TRUE(OfferToHandlers(1, argv));
    std::string printed;
    EXPECT_EQ(Parse({"--bar", "--baz", "-l"}, false, &printed), 10);
    EXPECT_EQ(printed, "");
}

TEST_F(ModulesTest, ALibraryWithoutTheEntryPointIsRefusedSilently) {
    test::CaptureStdout capture;
    EXPECT_EQ(LoadModule(MARLOX_MODULE_NO_EXPORT), ERR_CANNOT_FIND_GET_MODULE_INFO);
    EXPECT_EQ(LoadModule("/nonexistent/module.so"), ERR_CANNOT_LOAD_MODULE);
    EXPECT_EQ(LoadModule(MARLOX_SOURCE_DIR "/tests/shell/TestModule.cpp"), ERR_CANNOT_LOAD_MODULE);
    EXPECT_EQ(capture.Take(), "");
}

TEST_F(ModulesTest, AFailingLoadModuleReportsMessageThirteenAndKeepsItsHandlers) {
    const int before = HandlerCount();
    test::CaptureStdout capture;
    EXPECT_EQ(LoadModule(MARLOX_MODULE_FAIL), 13);
    EXPECT_EQ(capture.Take(), std::string("Failed to load module: ") + MARLOX_MODULE_FAIL + "\n");
    EXPECT_EQ(HandlerCount(), before + 1);
}

TEST_F(ModulesTest, TheSixtyFifthHandlerIsRefused) {
    EXPECT_EQ(RegisterCommandLineHandler(nullptr), ERR_CMDLINE_ADD_HANDLER);
    while (HandlerCount() < kMaxCommandLineHandlers)
        ASSERT_EQ(RegisterCommandLineHandler(&Decline), 0);
    EXPECT_EQ(HandlerCount(), 64);
    EXPECT_EQ(RegisterCommandLineHandler(&AcceptAnything), ERR_CMDLINE_ADD_HANDLER);
    EXPECT_EQ(HandlerCount(), 64);
    // The services record handed to modules refuses it too.
    EXPECT_EQ(GetModuleServices()->RegisterCommandLineHandler(&AcceptAnything), ERR_CMDLINE_ADD_HANDLER);
}

}  // namespace
}  // namespace marlox
