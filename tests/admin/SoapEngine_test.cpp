// The SOAP exchange over whole HTTP requests: status line, headers, limits, faults, failures.

#include "admin/SoapEngine.h"

#include <gtest/gtest.h>
#include <stdsoap2.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/admin/SoapFixture.h"

namespace marlox::test {
namespace {

const std::string kAddUser = "<ns:AddUser/>";

using SoapEngineTest = SoapFixture;

TEST_F(SoapEngineTest, ResultHasStatusLineContentLengthAndEncodedResponse) {
    const Answer answer = Call(kAddUser);
    ExpectOk(answer);
    EXPECT_EQ(answer.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // A CGI program reports its status in a "Status:" header; here it belongs in the status line
    // alone.
    EXPECT_EQ(answer.headers.find("Status:"), std::string::npos);
    EXPECT_EQ(Header(answer, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(Header(answer, "Connection"), "keep-alive");
    EXPECT_NE(answer.body.find("SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""),
              std::string::npos);
    EXPECT_NE(answer.body.find("xmlns:ns=\"/mxserver.wsdl\""), std::string::npos);
    EXPECT_NE(answer.body.find("<ns:AddUserResponse><result xsi:type=\"xsd:int\">1</result>"
                               "</ns:AddUserResponse>"),
              std::string::npos)
        << answer.body;
}

// The sink learns the length of the body before the first byte of the response, once per
// response: for a result and for a fault.
TEST_F(SoapEngineTest, TheSinkIsToldTheBodyLengthBeforeTheResponse) {
    for (const std::string& body : {kAddUser, std::string("<ns:NoSuchOperation/>")}) {
        SCOPED_TRACE(body);
        StringSink sink;
        const Answer answer = CallRaw(HttpRequest(Envelope(body)), &sink);
        ASSERT_FALSE(answer.body.empty());
        // Comparing with a one-element vector checks two things at once: the length is right, and
        // it was announced exactly once.
        EXPECT_EQ(sink.expectedBodies, std::vector<std::size_t>{answer.body.size()});
        // The counter starts at -1, so 0 proves both that Expect was called and that no Send came
        // before it.
        EXPECT_EQ(sink.sendsBeforeExpect, 0);
    }
}

// The answer's Connection header follows the request; the status line is always HTTP/1.1.
TEST_F(SoapEngineTest, ConnectionHeaderFollowsTheRequest) {
    struct Case {
        const char* requestLine;
        const char* extra;
        const char* connection;
    } cases[] = {
        {"POST / HTTP/1.1", "", "keep-alive"},
        {"POST / HTTP/1.1", "Connection: close\r\n", "close"},
        {"POST / HTTP/1.0", "", "close"},
        // The connection closes after an HTTP/1.0 request in any case.
        {"POST / HTTP/1.0", "Connection: keep-alive\r\n", "close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.requestLine) + " " + c.extra);
        const Answer answer = Call(kAddUser, c.requestLine, c.extra);
        ExpectOk(answer);
        EXPECT_EQ(Header(answer, "Connection"), c.connection);
    }
}

TEST_F(SoapEngineTest, OneEngineServesRequestsOneAfterTheOther) {
    const Answer first = Call(kAddUser);
    const Answer second = Call(kAddUser);
    ExpectOk(first);
    ExpectOk(second);
    // Both requests reach the same admin, so the second user gets id 2; a repeated 1 would mean
    // that state was lost between exchanges.
    EXPECT_NE(second.body.find("<result xsi:type=\"xsd:int\">2</result>"), std::string::npos);
    EXPECT_EQ(admin.working.GetUserCount(), 2);
}

TEST_F(SoapEngineTest, UnknownOperationGetsFault) {
    const Answer answer = Call("<ns:Frobnicate><userid>1</userid></ns:Frobnicate>");
    ExpectFault(answer);
    // Neither counter moves: an unknown name is refused before the access check and before the
    // admin is asked for anything.
    EXPECT_EQ(admin.calls, 0);
    EXPECT_EQ(admin.accessChecks, 0);
}

TEST_F(SoapEngineTest, OperationOfAnotherNamespaceGetsFault) {
    // The local name is a known one; only the default namespace differs, so a match on the name
    // alone would wrongly create a user.
    const Answer answer = Call("<AddUser xmlns=\"urn:other\"/>");
    ExpectFault(answer);
    EXPECT_EQ(admin.working.GetUserCount(), 0);
}

TEST_F(SoapEngineTest, GetGivesNoResult) {
    // The GET carries the same valid envelope as a POST would, so the method alone decides the
    // refusal.
    const Answer answer = Call(kAddUser, "GET / HTTP/1.1");
    EXPECT_NE(answer.result, 0);
    EXPECT_NE(answer.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(admin.working.GetUserCount(), 0);
}

TEST_F(SoapEngineTest, MalformedEnvelopesGetFaults) {
    const std::string cases[] = {
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><ns:AddUser xmlns:ns=\"/mxserver.wsdl\">",  // cut short
        "<Envelope><Body><AddUser/></Body></Envelope>",             // no SOAP namespace
        "<?xml version=\"1.0\"?><",                                 // broken
    };
    for (const std::string& envelope : cases) {
        SCOPED_TRACE(envelope);
        // HttpRequest computes Content-Length from the damaged text, so the HTTP part is
        // consistent and only the XML can cause the failure.
        const Answer answer = CallRaw(HttpRequest(envelope));
        EXPECT_NE(answer.result, 0);
        EXPECT_NE(answer.status, "HTTP/1.1 200 OK");
        EXPECT_EQ(admin.working.GetUserCount(), 0);
    }
}

// An empty request ends the exchange without a result.
TEST_F(SoapEngineTest, EmptyRequestGivesNoResult) {
    const Answer answer = CallRaw("");
    EXPECT_NE(answer.result, 0);
    EXPECT_EQ(admin.calls, 0);
}

// Puts depth nested unknown elements after the path: Nested(2) ends in <x><x></x></x> before the
// closing operation tag.
std::string Nested(int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<x>";
        close = "</x>" + close;
    }
    return "<ns:GetFileListing><path>/</path>" + open + close + "</ns:GetFileListing>";
}

// Unknown elements are skipped, however deep, without recursion; the operation still runs.
TEST_F(SoapEngineTest, DeepUnknownElementsAreSkipped) {
    FakeUser user(1);
    admin.current = &user;
    // Each level takes 7 bytes, so 4000 levels make 28,000 bytes, which together with the envelope
    // stays under the 32001 that the length test below sees refused.
    for (const int depth : {8, 4000}) {
        SCOPED_TRACE(depth);
        ExpectOk(Call(Nested(depth)));
    }
    EXPECT_EQ(user.listedPaths.size(), 2u);
}

TEST_F(SoapEngineTest, RequestSizeIsBoundedByTheBodyBlock) {
    FakeUser user(1);
    admin.current = &user;
    ExpectOk(Call("<ns:GetFileListing><path>/" + std::string(20000, 'a') + "</path></ns:GetFileListing>"));
    ASSERT_EQ(user.listedPaths.size(), 1u);
    // The slash and 20,000 letters give 20,001: the path arrives whole, not cut at some smaller
    // buffer.
    EXPECT_EQ(user.listedPaths[0].size(), 20001u);

    const Answer big = Call("<ns:GetFileListing><path>/" + std::string(40000, 'a') + "</path></ns:GetFileListing>");
    EXPECT_NE(big.result, 0);
    EXPECT_NE(big.status, "HTTP/1.1 200 OK");
    // The count still stands at 1 from the first call, so the oversized request was refused before
    // the operation ran.
    EXPECT_EQ(user.listedPaths.size(), 1u);
}

// The declared length is checked before the library reads the body: it allocates a block of the
// declared size for some requests, so a length of terabytes must never reach it.
TEST_F(SoapEngineTest, ADeclaredLengthBeyondTheLimitOrNotANumberIsRefused) {
    const std::string envelope = Envelope(kAddUser);
    // The envelope really sent is far shorter than 32001 bytes, so the declared number alone
    // triggers the 413. The 26-digit value does not fit in 64 bits and must count as too large
    // rather than wrap round to something small. Trailing letters, a sign and an empty value are
    // not lengths at all and give 400.
    const struct {
        const char* length;
        const char* status;
    } cases[] = {
        {"32001", "HTTP/1.1 413"}, {"80888888888888888888888888", "HTTP/1.1 413"},
        {"12x", "HTTP/1.1 400"},   {"-1", "HTTP/1.1 400"},
        {"", "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // Written out by hand because HttpRequest puts the true length into the header.
        const std::string request =
            "POST / HTTP/1.1\r\nHost: localhost:3334\r\nContent-Type: text/xml\r\n"
            "Content-Length: " +
            std::string(c.length) + "\r\n\r\n" + envelope;
        const Answer answer = CallRaw(request);
        EXPECT_NE(answer.result, 0);
        // rfind with position 0 matches at the start only, so this compares the version and code
        // and leaves the reason phrase open.
        EXPECT_EQ(answer.raw.rfind(c.status, 0), 0u) << answer.raw.substr(0, 80);
        EXPECT_EQ(admin.working.GetUserCount(), 0);
    }
    ExpectOk(CallRaw(HttpRequest(envelope)));  // the engine serves the next request
    EXPECT_EQ(admin.working.GetUserCount(), 1);
}

TEST_F(SoapEngineTest, FailedSendEndsTheExchange) {
    StringSink sink;
    // With 0 the very first Send returns false. CallRaw copies this setting into its own sink and
    // copies that whole sink back afterwards, which is why the counters can be read here.
    sink.failAfter = 0;
    const Answer answer = CallRaw(HttpRequest(Envelope(kAddUser)), &sink);
    EXPECT_NE(answer.result, 0);
    EXPECT_TRUE(sink.text.empty());
    EXPECT_GE(sink.sends, 1);
}

TEST_F(SoapEngineTest, Utf8StringsPassUnchanged) {
    admin.working.CreateUser();
    // The name holds UTF-8 sequences of two, three and four bytes, so each multi-byte length
    // passes through both the parser and the writer.
    const std::string name = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x8E\xB5";  // Zoë € and a note
    // The outer userid selects the user; the one inside info is 0, and the change still lands on
    // user 1.
    ExpectOk(Call("<ns:ModifyUser><userid>1</userid><info><userid>0</userid><displayname>" + name +
                  "</displayname><defaultuser>0</defaultuser><username>zoe</username>"
                  "<haspassword>0</haspassword><password>pw</password></info></ns:ModifyUser>"));
    EXPECT_EQ(admin.working.Find(1)->displayName, name);
    const Answer list = Call("<ns:ListUsers/>");
    ExpectOk(list);
    EXPECT_NE(list.body.find("<displayname xsi:type=\"xsd:string\">" + name + "</displayname>"), std::string::npos)
        << list.body;
}

TEST_F(SoapEngineTest, NamespaceTableInOrder) {
    // gSOAP takes the envelope and encoding namespaces from the first places of this table, so the
    // order matters as well as the content.
    const Namespace* table = engine.context()->namespaces;
    ASSERT_NE(table, nullptr);
    const char* expected[][2] = {
        {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/"},
        {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
        {"xsd", "http://www.w3.org/2001/XMLSchema"},
        {"ns", "/mxserver.wsdl"},
    };
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_NE(table[i].id, nullptr);
        EXPECT_STREQ(table[i].id, expected[i][0]);
        EXPECT_STREQ(table[i].ns, expected[i][1]);
    }
    // An entry with a null id ends the table; without it a search would run past the array.
    EXPECT_EQ(table[std::size(expected)].id, nullptr);
}

TEST_F(SoapEngineTest, Soap12EnvelopeIsAccepted) {
    const std::string envelope =
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
        " xmlns:ns=\"/mxserver.wsdl\"><env:Body><ns:AddUser/></env:Body></env:Envelope>";
    const Answer answer = CallRaw(HttpRequest(envelope));
    ExpectOk(answer);
    // A SOAP 1.2 request is answered with the media type of SOAP 1.2. Only the start is compared,
    // so parameters may follow the charset.
    EXPECT_EQ(Header(answer, "Content-Type").rfind("application/soap+xml; charset=utf-8", 0), 0u);
}

// Engines of different connections run at the same time on different threads.
TEST(SoapEngineThreads, EnginesRunConcurrently) {
    constexpr int kThreads = 4;
    constexpr int kRequests = 40;
    // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            SoapEngine engine;
            FakeAdmin admin;
            const std::string request = HttpRequest(Envelope(kAddUser));
            for (int i = 0; i < kRequests; ++i) {
                std::size_t position = 0;
                BlockSource source(request.data(), request.size(), &position);
                StringSink sink;
                if (engine.Exchange(source, sink, admin) != 0 || sink.text.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
                    ++failures[t];
                }
            }
            // After 40 requests this thread's admin must hold exactly 40 users; any other number
            // means a lost request or one that reached another thread's admin.
            if (admin.working.GetUserCount() != kRequests) {
                ++failures[t];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace marlox::test
