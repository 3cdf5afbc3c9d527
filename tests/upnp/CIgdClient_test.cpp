// The gateway client without a gateway: argument and protocol checks, discovery that finds
// nobody, and calls from several threads. The process runs in an empty network namespace of
// its own (PrivateNetworkMain.cpp); the gateway itself is tested by igd_gateway_test.sh.

#include "upnp/CIgdClient.h"

#include "messages/Report.h"
#include "tests/net/EngineFixture.h"
#include "tests/upnp/PrivateNetworkMain.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace marlox {
namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class IgdClientTest : public testing::Test {
protected:
    void SetUp() override {
        MX_REQUIRE_PRIVATE_NETWORK();
        output_.emplace(true);
        errors_.emplace();
    }
    void TearDown() override {
        errors_.reset();
        output_.reset();
    }
    void Collect() {
        out_ = output_->Take();
        err_ = errors_->Take();
    }

    std::string out_;
    std::string err_;

private:
    std::optional<test::CapturedOutput> output_;
    std::optional<test::CaptureStderr> errors_;
};

struct ArgumentCase {
    const char* client;
    const char* externalPort;
    const char* internalPort;
    const char* protocol;
    const char* error;
};

class AddMappingRefusal : public IgdClientTest, public testing::WithParamInterface<ArgumentCase> {};

TEST_P(AddMappingRefusal, WritesItsErrorAndAsksNothing) {
    const ArgumentCase& c = GetParam();
    int result = igdClient.AddMapping(c.client, c.externalPort, c.internalPort, c.protocol);
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err_, c.error);
    // Refused before any request: no external-address trace, no mapping trace.
    EXPECT_EQ(out_, "");
}

INSTANTIATE_TEST_SUITE_P(Arguments, AddMappingRefusal,
                         testing::Values(ArgumentCase{nullptr, " 3334", " 3334", "TCP", "Wrong arguments\n"},
                                         ArgumentCase{"10.1.2.3", nullptr, " 3334", "TCP", "Wrong arguments\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", nullptr, "TCP", "Wrong arguments\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", nullptr, "Wrong arguments\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "tcp", "invalid protocol\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "udp", "invalid protocol\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "Tcp", "invalid protocol\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "TCP ", "invalid protocol\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "", "invalid protocol\n"},
                                         ArgumentCase{"10.1.2.3", " 3334", " 3334", "SCTP", "invalid protocol\n"}));

class AddMappingWithoutGateway : public IgdClientTest, public testing::WithParamInterface<const char*> {};

// Upper-case TCP and UDP pass the checks; with no validated gateway the URL record is empty
// and the library refuses the requests, which is a failure, not a crash.
TEST_P(AddMappingWithoutGateway, AsksAndFails) {
    ASSERT_LE(igdClient.GetIgdStatus(), 0);
    int result = igdClient.AddMapping("10.1.2.3", " 3334", " 3334", GetParam());
    Collect();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err_, "");
    EXPECT_NE(out_.find("GetExternalIPAddress failed.\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("AddPortMapping( 3334,  3334, 10.1.2.3) failed with code "), std::string::npos) << out_;
    EXPECT_EQ(out_.find("is redirected"), std::string::npos) << out_;
}

INSTANTIATE_TEST_SUITE_P(Protocols, AddMappingWithoutGateway, testing::Values("TCP", "UDP"));

TEST_F(IgdClientTest, DiscoveryWithoutDevicesKeepsTheStatusAndIsRepeated) {
    igdClient.DiscoverIfNeeded(false);
    igdClient.DiscoverIfNeeded(false);
    igdClient.DiscoverIfNeeded(true);
    int status = igdClient.GetIgdStatus();
    Collect();
    EXPECT_EQ(status, 0);
    // Nobody answered: each call discovered again, and nothing was validated.
    EXPECT_EQ(Count(out_, "No IGD UPnP Device found on the network !\n"), 3u) << out_;
    EXPECT_EQ(Count(out_, "List of UPNP devices"), 0u) << out_;
    // The library's own socket errors ("sendto: Network is unreachable" in a namespace without
    // a multicast route) do not reach standard error, and the client wrote nothing either.
    EXPECT_EQ(err_, "");
}

TEST_F(IgdClientTest, CallsFromSeveralThreadsAreSerialised) {
    constexpr int kThreads = 3;
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            igdClient.DiscoverIfNeeded(true);
            results[i] = igdClient.AddMapping("10.1.2.3", " 3334", " 3334", "TCP");
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Collect();
    for (int result : results)
        EXPECT_EQ(result, 1);
    EXPECT_EQ(Count(out_, "No IGD UPnP Device found on the network !\n"), size_t{kThreads});
    // Each trace line is written whole: the mapping traces of the threads do not interleave.
    EXPECT_EQ(Count(out_, "GetExternalIPAddress failed.\nAddPortMapping( 3334,  3334, 10.1.2.3) failed"),
              size_t{kThreads})
        << out_;
}

}  // namespace
}  // namespace marlox
