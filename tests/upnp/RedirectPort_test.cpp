// The redirection body without a gateway: the "%5d" port texts, and every way it fails. The
// process runs in an empty network namespace of its own (PrivateNetworkMain.cpp).

#include "upnp/RedirectPort.h"

#include "messages/Report.h"
#include "tests/net/EngineFixture.h"
#include "tests/upnp/PrivateNetworkMain.h"
#include "upnp/CIgdClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marlox {
namespace {

struct PortCase {
    int port;
    const char* text;
};

class PortTexts : public testing::TestWithParam<PortCase> {};

TEST_P(PortTexts, AreRightAlignedInFiveCharacters) {
    EXPECT_STREQ(FormatPortText(GetParam().port).text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortTexts,
                         testing::Values(PortCase{80, "   80"}, PortCase{3334, " 3334"}, PortCase{1, "    1"},
                                         PortCase{443, "  443"}, PortCase{65535, "65535"}));

InterfaceQuery Answering(const char* address, int result) {
    return [address, result](sockaddr_in& local) {
        local.sin_family = AF_INET;
        inet_pton(AF_INET, address, &local.sin_addr);
        return result;
    };
}

class RedirectTest : public testing::Test {
protected:
    void SetUp() override {
        MX_REQUIRE_PRIVATE_NETWORK();
        output_.emplace(true);
    }
    void TearDown() override { output_.reset(); }
    void Collect() { out_ = output_->Take(); }
    std::string out_;

private:
    std::optional<test::CapturedOutput> output_;
};

// Every failure ends with this trace, without a line feed.
constexpr char kFailed3334[] = "Port redirection failed for TCP port  3334";

TEST_F(RedirectTest, FailedInterfaceQueryFailsAfterDiscovery) {
    int result = RedirectPortTo(3334, Answering("10.1.2.3", 1));
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out_, std::string("No IGD UPnP Device found on the network !\n") + kFailed3334);
}

TEST_F(RedirectTest, MissingInterfaceQueryFails) {
    int result = RedirectPortTo(3334, InterfaceQuery{});
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out_, std::string("No IGD UPnP Device found on the network !\n") + kFailed3334);
}

// A route query that answers 0.0.0.0 names no interface: no mapping is asked for it.
TEST_F(RedirectTest, UnspecifiedInterfaceAddressIsAFailure) {
    int result = RedirectPortTo(3334, Answering("0.0.0.0", 0));
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out_, std::string("No IGD UPnP Device found on the network !\n") + kFailed3334);
}

struct MappingCase {
    int port;
    const char* addPortMapping;
    const char* failure;
};

class RedirectWithoutGateway : public RedirectTest, public testing::WithParamInterface<MappingCase> {};

// With an interface but no gateway, the mapping is asked with the port texts and the
// interface's dotted address, and fails.
TEST_P(RedirectWithoutGateway, AsksWithThePortTextsAndFails) {
    int result = RedirectPortTo(GetParam().port, Answering("10.1.2.3", 0));
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_NE(out_.find(GetParam().addPortMapping), std::string::npos) << out_;
    std::string failure = GetParam().failure;
    ASSERT_GE(out_.size(), failure.size());
    EXPECT_EQ(out_.substr(out_.size() - failure.size()), failure);
    EXPECT_EQ(igdClient.GetIgdStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ports, RedirectWithoutGateway,
                         testing::Values(MappingCase{3334, "AddPortMapping( 3334,  3334, 10.1.2.3) failed with code ",
                                                     "Port redirection failed for TCP port  3334"},
                                         MappingCase{80, "AddPortMapping(   80,    80, 10.1.2.3) failed with code ",
                                                     "Port redirection failed for TCP port    80"}));

}  // namespace
}  // namespace marlox
